// One walk from Python objects to a value tree, shared by the JSON value and the engine's
// value (so rendering converts the validated dump without an intermediate JSON value).
// A Sink names the target type and how to make each kind:
//   using Value = ...;
//   static Value null(); boolean(bool); int64(int64_t); uint64(uint64_t); real(double);
//   static Value string(std::string_view);
//   using Items = ...; Items items(std::size_t expected);  // an array being built
//   static void add(Items&, Value&&); static Value array(Items&);  // takes the items
//   using Key = ...; static Key key(std::string_view);  // an object key, made once per walk
//   using Fields = ...; Fields fields(std::size_t expected);  // an object being built
//   static void add(Fields&, const Key&, Value&&); static Value object(Fields&);  // later key wins
//   static void add_string(Fields&, const Key&, std::string_view);  // a string value made in place
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "marshal.hpp"
#include "py/exception_text.hpp"

namespace quorlen::py::marshal_detail {

// The failure for an exception raised by Python code during the walk: ordinary exceptions
// become a message; anything else stays set and propagates.
MarshalError from_pending();
std::unexpected<MarshalError> fail(std::string message);
std::unexpected<MarshalError> unsupported(PyObject* o);

// collections.abc membership and dataclass detection for the objects that are none of the
// builtin kinds. Imports happen only when such an object is met.
enum class Fallback { Sequence, Mapping, Dataclass, None };
Marshalled<Fallback> classify(PyObject* o);
// (name, value) pairs of a dataclass instance's fields, or of a mapping's items.
Marshalled<std::vector<std::pair<Ref, Ref>>> dataclass_fields(PyObject* o);
Marshalled<std::vector<std::pair<Ref, Ref>>> mapping_items(PyObject* o);

// The converted key of each distinct key object met in one walk. Records of one shape (a
// validated list of models) share their key objects, so most lookups find the key made for
// an earlier record. The first keys sit in a few inline slots searched by address (a
// validated model has a handful of field names); more go to a hash table. Each slot holds a
// reference to its object, so that no other key can take its address while the walk runs
// Python code.
template <class Key>
class KeyTable {
 public:
  KeyTable() = default;
  KeyTable(const KeyTable&) = delete;
  KeyTable& operator=(const KeyTable&) = delete;
  ~KeyTable() {
    for (Slot& slot : std::span(slots(), used_)) {
      Py_DECREF(slot.object);
      std::destroy_at(&slot);
    }
  }

  // The key made for `object`, or null. Records of one shape list their keys in one order,
  // so the slot after the last one found is tried first.
  const Key* find(PyObject* object) {
    if (next_ < used_ && slots()[next_].object == object) return &slots()[next_++].key;
    for (std::size_t i = 0; i < used_; ++i) {
      if (slots()[i].object == object) {
        next_ = i + 1;
        return &slots()[i].key;
      }
    }
    return more_.empty() ? nullptr : find_more(object);
  }

  [[gnu::noinline]] const Key* find_more(PyObject* object) {
    auto found = more_.find(object);
    return found == more_.end() ? nullptr : &found->second.second;
  }

  // Keeps `key` for `object`; the key stays at the address returned while the table lives.
  const Key* add(PyObject* object, Key&& key) {
    if (used_ < kInline) {
      Py_INCREF(object);
      Slot* slot = std::construct_at(slots() + used_, Slot{object, std::move(key)});
      ++used_;
      return &slot->key;
    }
    auto [at, added] = more_.emplace(object, std::pair{Ref::borrow(object), std::move(key)});
    return &at->second.second;
  }

 private:
  static constexpr std::size_t kInline = 16;
  struct Slot {
    PyObject* object;
    Key key;
  };
  // Raw storage: a walk of a one-key dict sets up and tears down no unused slots.
  Slot* slots() { return std::launder(reinterpret_cast<Slot*>(storage_)); }
  const Slot* slots() const { return std::launder(reinterpret_cast<const Slot*>(storage_)); }

  std::size_t used_ = 0;
  std::size_t next_ = 0;  // the slot to try first
  alignas(Slot) unsigned char storage_[kInline * sizeof(Slot)];
  std::unordered_map<PyObject*, std::pair<Ref, Key>> more_;
};

template <class Sink>
class FromPython {
 public:
  using Value = typename Sink::Value;
  using Key = typename Sink::Key;

  Marshalled<Value> convert(PyObject* o) {
    Value out = convert(o, 0);
    if (failed_) return std::unexpected(std::move(error_));
    return out;
  }

 private:
  // Each step below returns its result; on failure it records the error (failed_, error_)
  // and returns an empty value, which every caller passes up at once.
  Value convert(PyObject* o, int depth) {
    if (!count()) return too_many();
    // A validated dump holds exact str, dict, int, list, ... : told apart by the type's
    // address, where the subclass tests are calls into the interpreter under the stable ABI.
    PyTypeObject* type = Py_TYPE(o);
    if (type == &PyUnicode_Type) return string(o);
    if (type == &PyDict_Type) return dict(o, depth);
    if (o == Py_None) return Sink::null();
    if (type == &PyBool_Type) return Sink::boolean(o == Py_True);
    if (type == &PyLong_Type) return integer(o);
    if (type == &PyList_Type) return list(o, depth);
    if (type == &PyFloat_Type) return real(o);
    if (type == &PyTuple_Type) return tuple(o, depth);
    return other(o, depth);
  }

  // Subclasses of the builtin kinds, then the abstract kinds. The object and the containers
  // around it are held from the start: the Python code its type tests and its items run may
  // drop any of them from the container it came from, which held it until then.
  Value other(PyObject* o, int depth) {
    foreign_ = true;
    hold_path(depth);
    Ref hold = Ref::borrow(o);
    if (PyLong_Check(o)) return integer(o);
    if (PyList_Check(o) || PyTuple_Check(o)) return iterable(o, depth);
    if (PyDict_Check(o)) return dict(o, depth);
    if (PyUnicode_Check(o)) return string(o);
    if (PyBytes_Check(o) || PyByteArray_Check(o)) return failed(unsupported(o));
    if (PyFloat_Check(o)) return real(o);
    if (PyAnySet_Check(o)) return iterable(o, depth);
    auto kind = classify(o);
    if (!kind) return failed(std::move(kind));
    switch (*kind) {
      case Fallback::Sequence:
        return iterable(o, depth);
      case Fallback::Mapping:
        return pairs(o, mapping_items(o), depth);
      case Fallback::Dataclass:
        return pairs(o, dataclass_fields(o), depth);
      case Fallback::None:
        break;
    }
    return failed(unsupported(o));
  }

  template <class Failure>
  Value failed(Failure failure) {
    error_ = std::move(failure.error());
    failed_ = true;
    return Value{};
  }
  Value pending() { return failed(std::unexpected(from_pending())); }
  Value too_deep() { return failed(fail("recursion limit exceeded")); }
  Value too_many() {
    return failed(fail("too many keys and values: a document may hold at most " +
                       std::to_string(kMaxMarshalNodes)));
  }
  // Counts `n` keys or values; false past the bound.
  bool count(std::size_t n = 1) {
    nodes_ += n;
    return nodes_ <= kMaxMarshalNodes;
  }
  // Reads the UTF-8 text of a str (kept alive by the str) into `text`; false, with the failure
  // pending, when it has none (a lone surrogate).
  [[gnu::always_inline]] bool utf8(PyObject* o, std::string_view& text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(o, &size);
    if (!data) {
      pending();
      return false;
    }
    text = std::string_view(data, static_cast<std::size_t>(size));
    return true;
  }

  Value integer(PyObject* o) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) return pending();
    if (overflow == 0) {
      if (v >= 0) return Sink::uint64(static_cast<std::uint64_t>(v));
      return Sink::int64(static_cast<std::int64_t>(v));
    }
    if (overflow > 0) {
      const unsigned long long u = PyLong_AsUnsignedLongLong(o);
      if (u != static_cast<unsigned long long>(-1) || !PyErr_Occurred())
        return Sink::uint64(static_cast<std::uint64_t>(u));
      PyErr_Clear();
    }
    return failed(fail("JSON number out of range"));
  }

  // NaN and the infinities become null.
  Value real(PyObject* o) {
    const double d = PyFloat_AsDouble(o);
    if (std::isnan(d) || std::isinf(d)) return Sink::null();
    return Sink::real(d);
  }

  Value string(PyObject* o) {
    std::string_view text;
    if (!utf8(o, text)) return {};
    return Sink::string(text);
  }

  // The containers being walked, outermost first: path_[d] is the one at depth d. Each is held
  // by the container it came from, and nothing changes those while only the walk runs: they
  // take a reference of their own only once Python code is about to run (hold_path), which
  // may drop any of them. Most documents run none, and their containers cost no reference
  // count updates (calls, under the stable ABI).
  class Visit {
   public:
    Visit(FromPython& walk, PyObject* container, int depth) : walk_(walk), depth_(depth) {
      walk.path_[depth] = container;
    }
    Visit(const Visit&) = delete;
    Visit& operator=(const Visit&) = delete;
    ~Visit() {
      // The deeper containers are left already: this one is the last held, if any is.
      if (depth_ < walk_.held_) {
        walk_.held_ = depth_;
        Py_DECREF(walk_.path_[depth_]);
      }
    }

   private:
    FromPython& walk_;
    int depth_;
  };
  // Makes the containers around depth `depth` hold themselves.
  void hold_path(int depth) {
    for (; held_ < depth; ++held_) Py_INCREF(path_[held_]);
  }

  // An item of a list: records (exact dicts) go to dict() without convert()'s dispatch.
  [[gnu::always_inline]] Value item(PyObject* o, int depth) {
    if (Py_TYPE(o) != &PyDict_Type) return convert(o, depth);
    if (!count()) return too_many();
    return dict(o, depth);
  }

  Value list(PyObject* o, int depth) {
    if (depth >= kMaxMarshalDepth) return too_deep();
    Visit visit(*this, o, depth);
    Py_ssize_t size = PyList_Size(o);
    auto items = sink_.items(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
      PyObject* element = PyList_GetItem(o, i);
      if (!element) return pending();
      Value v = item(element, depth + 1);
      if (failed_) return {};
      Sink::add(items, std::move(v));
      // Python code met inside may have changed the list: read its size again then.
      if (foreign_) size = PyList_Size(o);
    }
    return Sink::array(items);
  }

  // A tuple's items cannot change.
  Value tuple(PyObject* o, int depth) {
    if (depth >= kMaxMarshalDepth) return too_deep();
    Visit visit(*this, o, depth);
    const Py_ssize_t n = PyTuple_Size(o);
    auto items = sink_.items(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      Value v = convert(PyTuple_GetItem(o, i), depth + 1);
      if (failed_) return {};
      Sink::add(items, std::move(v));
    }
    return Sink::array(items);
  }

  Value iterable(PyObject* o, int depth) {
    if (depth >= kMaxMarshalDepth) return too_deep();
    Visit visit(*this, o, depth);
    Ref it = Ref::steal(PyObject_GetIter(o));
    if (!it) return pending();
    auto items = sink_.items(0);
    while (Ref element = Ref::steal(PyIter_Next(it.get()))) {
      Value v = convert(element.get(), depth + 1);
      if (failed_) return {};
      Sink::add(items, std::move(v));
    }
    if (PyErr_Occurred()) return pending();
    return Sink::array(items);
  }

  // The key for a Python str not met before in this walk (see KeyTable), counted, or null on
  // failure. It stays where it is for the rest of the walk.
  [[gnu::noinline]] const Key* new_key(PyObject* object) {
    if (!count()) {
      too_many();
      return nullptr;
    }
    std::string_view text;
    if (!utf8(object, text)) return nullptr;
    return keys_.add(object, Sink::key(text));
  }

  // One key and its value into `fields`. The key needs no holding of its own: the key table
  // holds every key it has seen. Inlined into the loops over a record's items, which are most
  // of a document.
  template <class Fields>
  [[gnu::always_inline]] bool entry(Fields& fields, PyObject* key, PyObject* value, int depth) {
    if (Py_TYPE(key) != &PyUnicode_Type && !PyUnicode_Check(key)) {
      failed(fail("object keys must be str, not " + type_name(key)));
      return false;
    }
    // A key met before is found without any failure possible, so it is counted together with
    // its value below; a new key is counted before it is made, as every node is.
    const Key* k = keys_.find(key);
    std::size_t uncounted = 1;
    if (!k) {
      k = new_key(key);
      if (!k) return false;
      uncounted = 0;
    }
    // Records hold mostly strings: those are made here, in their place, without the recursive
    // call.
    if (Py_TYPE(value) == &PyUnicode_Type) {
      if (!count(uncounted + 1)) {
        too_many();
        return false;
      }
      std::string_view text;
      if (!utf8(value, text)) return false;
      Sink::add_string(fields, *k, text);
      return true;
    }
    if (!count(uncounted)) {
      too_many();
      return false;
    }
    Value v = convert(value, depth + 1);
    if (failed_) return false;
    Sink::add(fields, *k, std::move(v));
    return true;
  }

  Value dict(PyObject* o, int depth) {
    if (depth >= kMaxMarshalDepth) return too_deep();
    Visit visit(*this, o, depth);
    const Py_ssize_t size = PyDict_Size(o);
    auto fields = sink_.fields(static_cast<std::size_t>(size));
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    // Once `size` entries are seen the dict is done (no call to find its end), unless Python
    // code has run meanwhile and may have added to it.
    for (Py_ssize_t seen = 0; (seen < size || foreign_) && PyDict_Next(o, &pos, &key, &value);
         ++seen) {
      if (!entry(fields, key, value, depth)) return {};
    }
    return Sink::object(fields);
  }

  // A mapping's items or a dataclass's fields: the pairs hold their keys and values.
  Value pairs(PyObject* o, Marshalled<std::vector<std::pair<Ref, Ref>>> items, int depth) {
    if (!items) return failed(std::move(items));
    if (depth >= kMaxMarshalDepth) return too_deep();
    Visit visit(*this, o, depth);
    auto fields = sink_.fields(items->size());
    for (auto& [k, v] : *items) {
      if (!entry(fields, k.get(), v.get(), depth)) return {};
    }
    return Sink::object(fields);
  }

  Sink sink_;  // holds what the containers of one walk share
  std::size_t nodes_ = 0;
  bool failed_ = false;
  bool foreign_ = false;  // an object of none of the builtin kinds was met: Python code may run
  int held_ = 0;          // path_[0, held_) hold a reference of their own
  PyObject* path_[kMaxMarshalDepth];
  MarshalError error_;
  KeyTable<Key> keys_;
};

// One walk of `object` into `Sink`'s values. The walker is default-initialised, not
// value-initialised: `FromPython<Sink>()` would zero the key table's raw slots (most of a
// kilobyte) on every call.
template <class Sink>
Marshalled<typename Sink::Value> walk(PyObject* object) {
  FromPython<Sink> walker;
  return walker.convert(object);
}

}  // namespace quorlen::py::marshal_detail
