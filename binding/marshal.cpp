/*
 * Implements the JSON side of the conversions and the helpers that the shared Python-object walk
 * calls. json_from_python hands an object to walk<JsonSink>, which builds core::json::Value trees.
 * For objects of none of the builtin kinds, the walk uses classify, dataclass_fields and
 * mapping_items, and each of those reports interpreter failures through from_pending. In the other
 * direction, json_to_python recurses through to_python and object_to_python, making new Python
 * objects and adding one to the depth at each nesting level.
 */
#include "marshal.hpp"

#include "marshal_walk.hpp"

namespace quorlen::py {
namespace marshal_detail {

MarshalError from_pending() {
  // A BaseException that is not an Exception, such as KeyboardInterrupt, is left set with an empty
  // message and pending=true so the caller can propagate it as it is; only ordinary exceptions are
  // turned into message text.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return {"", true};
  return {take_exception_text(), false};
}

std::unexpected<MarshalError> fail(std::string message) {
  return std::unexpected(MarshalError{std::move(message), false});
}

std::unexpected<MarshalError> unsupported(PyObject* o) {
  return fail("unsupported type: " + type_name(o));
}

namespace {

// isinstance(o, module.attr), with the import made now (nothing is kept between calls).
Marshalled<bool> is_instance_of(const char* module, const char* attr, PyObject* o) {
  // The module is imported and the class looked up on every call, so each classified object pays
  // for two imports.
  Ref mod = Ref::steal(PyImport_ImportModule(module));
  if (!mod) return std::unexpected(from_pending());
  Ref cls = Ref::steal(PyObject_GetAttrString(mod.get(), attr));
  if (!cls) return std::unexpected(from_pending());
  const int r = PyObject_IsInstance(o, cls.get());
  if (r < 0) return std::unexpected(from_pending());
  return r == 1;
}

// Dataclass instances (not the classes) have `__dataclass_fields__` on their type.
Marshalled<bool> is_dataclass_instance(PyObject* o) {
  // A class is never treated as an instance, even when it is itself a dataclass.
  if (PyType_Check(o)) return false;
  auto* type = reinterpret_cast<PyObject*>(Py_TYPE(o));
  Ref fields = Ref::steal(PyObject_GetAttrString(type, "__dataclass_fields__"));
  if (fields) return true;
  // Only AttributeError means "not a dataclass"; any other exception raised during the lookup
  // fails the walk.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return std::unexpected(from_pending());
  PyErr_Clear();
  return false;
}

}  // namespace

// Sequence is tested before Mapping, so an object registered as both becomes an array; the
// dataclass test runs only when both tests fail.
Marshalled<Fallback> classify(PyObject* o) {
  auto seq = is_instance_of("collections.abc", "Sequence", o);
  if (!seq) return std::unexpected(std::move(seq.error()));
  if (*seq) return Fallback::Sequence;
  auto map = is_instance_of("collections.abc", "Mapping", o);
  if (!map) return std::unexpected(std::move(map.error()));
  if (*map) return Fallback::Mapping;
  auto dc = is_dataclass_instance(o);
  if (!dc) return std::unexpected(std::move(dc.error()));
  return *dc ? Fallback::Dataclass : Fallback::None;
}

Marshalled<std::vector<std::pair<Ref, Ref>>> dataclass_fields(PyObject* o) {
  Ref mod = Ref::steal(PyImport_ImportModule("dataclasses"));
  if (!mod) return std::unexpected(from_pending());
  Ref fields_fn = Ref::steal(PyObject_GetAttrString(mod.get(), "fields"));
  if (!fields_fn) return std::unexpected(from_pending());
  PyObject* argv[] = {o};
  Ref fields = Ref::steal(PyObject_Vectorcall(fields_fn.get(), argv, 1, nullptr));
  if (!fields) return std::unexpected(from_pending());
  Ref it = Ref::steal(PyObject_GetIter(fields.get()));
  if (!it) return std::unexpected(from_pending());
  std::vector<std::pair<Ref, Ref>> out;
  // PyIter_Next returns null both at the end and on error, so the check after the loop tells the
  // two apart.
  while (Ref field = Ref::steal(PyIter_Next(it.get()))) {
    Ref name = Ref::steal(PyObject_GetAttrString(field.get(), "name"));
    if (!name) return std::unexpected(from_pending());
    Ref value = Ref::steal(PyObject_GetAttr(o, name.get()));
    if (!value) return std::unexpected(from_pending());
    out.emplace_back(std::move(name), std::move(value));
  }
  if (PyErr_Occurred()) return std::unexpected(from_pending());
  return out;
}

Marshalled<std::vector<std::pair<Ref, Ref>>> mapping_items(PyObject* o) {
  // The result is read with list calls, and every element is checked to be a 2-tuple because a
  // custom items() may return anything.
  Ref items = Ref::steal(PyMapping_Items(o));
  if (!items) return std::unexpected(from_pending());
  const Py_ssize_t n = PyList_Size(items.get());
  std::vector<std::pair<Ref, Ref>> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GetItem(items.get(), i);
    if (!PyTuple_Check(pair) || PyTuple_Size(pair) != 2)
      return fail("mapping items must be (key, value) pairs");
    out.emplace_back(Ref::borrow(PyTuple_GetItem(pair, 0)), Ref::borrow(PyTuple_GetItem(pair, 1)));
  }
  return out;
}

}  // namespace marshal_detail

namespace {

using core::json::Value;

// A stateless sink: fields() ignores the size hint, and add() uses insert_or_assign, so a repeated
// key keeps the later value.
struct JsonSink {
  using Value = core::json::Value;
  static Value null() { return Value(); }
  static Value boolean(bool b) { return Value(b); }
  static Value int64(std::int64_t i) { return Value(i); }
  static Value uint64(std::uint64_t u) { return Value(u); }
  static Value real(double d) { return Value(d); }
  static Value string(std::string_view s) { return Value(std::string(s)); }
  using Items = std::vector<Value>;
  static Items items(std::size_t expected) {
    Items items;
    items.reserve(expected);
    return items;
  }
  static void add(Items& items, Value&& v) { items.push_back(std::move(v)); }
  static Value array(Items& items) { return Value(std::move(items)); }
  using Key = std::string;
  static Key key(std::string_view s) { return Key(s); }
  using Fields = core::json::Object;
  static Fields fields(std::size_t) { return {}; }
  static void add(Fields& fields, const Key& k, Value&& v) { fields.insert_or_assign(k, std::move(v)); }
  static void add_string(Fields& fields, const Key& k, std::string_view s) {
    add(fields, k, string(s));
  }
  static Value object(Fields& fields) { return Value(std::move(fields)); }
};

Result<Ref> to_python(const Value& value, int depth);

// Values go one level deeper than the object, which is how dict nesting reaches the depth check in
// to_python.
Result<Ref> object_to_python(const core::json::Object& o, int depth) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return raised();
  for (const auto& [k, v] : o) {
    Ref key = str(k);
    if (!key) return raised();
    auto item = to_python(v, depth + 1);
    // A failed conversion or a failed insertion returns with the Python error still set; the
    // partly built dict is released by its Ref.
    if (!item || PyDict_SetItem(dict.get(), key.get(), item->get()) < 0) return raised();
  }
  return dict;
}

Result<Ref> to_python(const Value& value, int depth) {
  // Depth 128 is still accepted, so for {"a":[1]} at depth 0 the object is at 0, the list at 1 and
  // the 1 at 2; a value 129 levels down raises ValueError.
  if (depth > kMaxMarshalDepth) return raise(PyExc_ValueError, "recursion limit exceeded");
  struct Visit {
    int depth;
    Result<Ref> operator()(core::json::Null) const { return Ref::borrow(Py_None); }
    Result<Ref> operator()(bool b) const { return Ref::borrow(b ? Py_True : Py_False); }
    Result<Ref> operator()(std::int64_t i) const { return checked(PyLong_FromLongLong(i)); }
    Result<Ref> operator()(std::uint64_t u) const {
      return checked(PyLong_FromUnsignedLongLong(u));
    }
    Result<Ref> operator()(double d) const { return checked(PyFloat_FromDouble(d)); }
    Result<Ref> operator()(const std::string& s) const {
      return checked(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
    }
    Result<Ref> operator()(const core::json::Array& a) const {
      // The new list's slots are empty until they are filled; PyList_SetItem takes over the
      // reference, which is why release() is called on each item.
      Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(a.size())));
      if (!list) return raised();
      for (std::size_t i = 0; i < a.size(); ++i) {
        auto item = to_python(a[i], depth + 1);
        if (!item) return raised();
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item->release());
      }
      return list;
    }
    Result<Ref> operator()(const core::json::Object& o) const {
      return object_to_python(o, depth);
    }
    static Result<Ref> checked(PyObject* o) {
      if (!o) return raised();
      return Ref::steal(o);
    }
  };
  // Each alternative of value.v has its own overload above; depth is carried in Visit so that
  // arrays and objects can recurse.
  return std::visit(Visit{depth}, value.v);
}

}  // namespace

Marshalled<core::json::Value> json_from_python(PyObject* object) {
  return marshal_detail::walk<JsonSink>(object);
}

// Conversion starts at depth 0, which gives the whole kMaxMarshalDepth budget to the nesting below
// the root.
Result<Ref> json_to_python(const core::json::Value& value) { return to_python(value, 0); }

Result<Ref> json_to_python(const core::json::Object& object) {
  return object_to_python(object, 0);
}

}  // namespace quorlen::py
