// One walk from Python objects to a value tree, shared by the JSON value and the engine's
// value (so rendering converts the validated dump without an intermediate JSON value).
// A Sink names the target type and how to make each kind:
//   using Value = ...;
//   static Value null(); boolean(bool); int64(int64_t); uint64(uint64_t); real(double);
//   static Value string(std::string_view);
//   using Items = ...; static Items items(std::size_t expected);  // an array being built
//   static void add(Items&, Value); static Value array(Items);
//   using Key = ...; static Key key(std::string_view);  // an object key
//   using Fields = ...; static Fields fields(std::size_t expected);  // an object being built
//   static void add(Fields&, Key, Value); static Value object(Fields);  // later key wins
#pragma once

#include <cmath>
#include <cstdint>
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

template <class Sink>
class FromPython {
 public:
  using Value = typename Sink::Value;
  using Key = typename Sink::Key;

  Marshalled<Value> convert(PyObject* o, int depth) {
    if (!count()) return too_many();
    if (o == Py_None) return Sink::null();
    // A validated dump is mostly exact str and dict: compared by type pointer first, where the
    // subclass tests below are calls into the interpreter under the stable ABI.
    if (PyUnicode_CheckExact(o)) return string(o);
    if (PyDict_CheckExact(o)) return dict(o, depth);
    if (PyBool_Check(o)) return Sink::boolean(o == Py_True);
    if (PyLong_Check(o)) return integer(o);
    if (PyList_CheckExact(o)) return list(o, depth);
    if (PyTuple_CheckExact(o)) return tuple(o, depth);
    if (PyList_Check(o) || PyTuple_Check(o)) return iterable(o, depth);
    if (PyDict_Check(o)) return dict(o, depth);
    if (PyUnicode_Check(o)) return string(o);
    if (PyBytes_Check(o) || PyByteArray_Check(o)) return unsupported(o);
    if (PyFloat_Check(o)) {
      const double d = PyFloat_AsDouble(o);
      if (std::isnan(d) || std::isinf(d)) return Sink::null();
      return Sink::real(d);
    }
    if (PyAnySet_Check(o)) return iterable(o, depth);
    auto kind = classify(o);
    if (!kind) return std::unexpected(std::move(kind.error()));
    switch (*kind) {
      case Fallback::Sequence:
        return iterable(o, depth);
      case Fallback::Mapping:
        return pairs(mapping_items(o), depth);
      case Fallback::Dataclass:
        return pairs(dataclass_fields(o), depth);
      case Fallback::None:
        break;
    }
    return unsupported(o);
  }

 private:
  static std::unexpected<MarshalError> too_deep() { return fail("recursion limit exceeded"); }
  static std::unexpected<MarshalError> too_many() {
    return fail("too many keys and values: a document may hold at most " +
                std::to_string(kMaxMarshalNodes));
  }
  // Counts one key or value; false past the bound.
  bool count() { return ++nodes_ <= kMaxMarshalNodes; }

  std::size_t nodes_ = 0;

  Marshalled<Value> integer(PyObject* o) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) return std::unexpected(from_pending());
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
    return fail("JSON number out of range");
  }

  Marshalled<Value> string(PyObject* o) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(o, &size);
    if (!data) return std::unexpected(from_pending());
    return Sink::string(std::string_view(data, static_cast<std::size_t>(size)));
  }

  Marshalled<Value> list(PyObject* o, int depth) {
    if (depth >= kMaxMarshalDepth) return too_deep();
    auto items = Sink::items(static_cast<std::size_t>(PyList_Size(o)));
    // Re-read the size each step: Python code met inside may change the list.
    for (Py_ssize_t i = 0; i < PyList_Size(o); ++i) {
      Ref item = Ref::borrow(PyList_GetItem(o, i));
      if (!item) return std::unexpected(from_pending());
      auto v = convert(item.get(), depth + 1);
      if (!v) return std::unexpected(std::move(v.error()));
      Sink::add(items, std::move(*v));
    }
    return Sink::array(std::move(items));
  }

  Marshalled<Value> tuple(PyObject* o, int depth) {
    if (depth >= kMaxMarshalDepth) return too_deep();
    const Py_ssize_t n = PyTuple_Size(o);
    auto items = Sink::items(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      auto v = convert(PyTuple_GetItem(o, i), depth + 1);
      if (!v) return std::unexpected(std::move(v.error()));
      Sink::add(items, std::move(*v));
    }
    return Sink::array(std::move(items));
  }

  Marshalled<Value> iterable(PyObject* o, int depth) {
    if (depth >= kMaxMarshalDepth) return too_deep();
    Ref it = Ref::steal(PyObject_GetIter(o));
    if (!it) return std::unexpected(from_pending());
    auto items = Sink::items(0);
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
      auto v = convert(item.get(), depth + 1);
      if (!v) return std::unexpected(std::move(v.error()));
      Sink::add(items, std::move(*v));
    }
    if (PyErr_Occurred()) return std::unexpected(from_pending());
    return Sink::array(std::move(items));
  }

  // The key for a Python str, made once per key object and call: records of one shape (a
  // validated list of models) share their key objects, and so share the converted keys.
  Marshalled<Key> key_of(PyObject* key) {
    if (!PyUnicode_Check(key)) return fail("object keys must be str, not " + type_name(key));
    if (!count()) return too_many();
    if (auto known = keys_.find(key); known != keys_.end()) return known->second.second;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(key, &size);
    if (!data) return std::unexpected(from_pending());
    Key made = Sink::key(std::string_view(data, static_cast<std::size_t>(size)));
    // The reference keeps the object, and so its address, from being reused for another key.
    keys_.emplace(key, std::pair{Ref::borrow(key), made});
    return made;
  }

  template <class Fields>
  Marshalled<void> entry(Fields& fields, PyObject* key, PyObject* value, int depth) {
    auto k = key_of(key);
    if (!k) return std::unexpected(std::move(k.error()));
    auto v = convert(value, depth + 1);
    if (!v) return std::unexpected(std::move(v.error()));
    Sink::add(fields, std::move(*k), std::move(*v));
    return {};
  }

  Marshalled<Value> dict(PyObject* o, int depth) {
    if (depth >= kMaxMarshalDepth) return too_deep();
    auto fields = Sink::fields(static_cast<std::size_t>(PyDict_Size(o)));
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(o, &pos, &key, &value)) {
      // Hold both: converting the value may run Python code that changes the dict.
      Ref k = Ref::borrow(key), v = Ref::borrow(value);
      if (auto e = entry(fields, k.get(), v.get(), depth); !e) return std::unexpected(std::move(e.error()));
    }
    return Sink::object(std::move(fields));
  }

  Marshalled<Value> pairs(Marshalled<std::vector<std::pair<Ref, Ref>>> items, int depth) {
    if (!items) return std::unexpected(std::move(items.error()));
    if (depth >= kMaxMarshalDepth) return too_deep();
    auto fields = Sink::fields(items->size());
    for (auto& [k, v] : *items) {
      if (auto e = entry(fields, k.get(), v.get(), depth); !e) return std::unexpected(std::move(e.error()));
    }
    return Sink::object(std::move(fields));
  }

  std::unordered_map<PyObject*, std::pair<Ref, Key>> keys_;
};

}  // namespace quorlen::py::marshal_detail
