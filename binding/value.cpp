/*
 * Holds the shared helpers of the immutable value classes and the module-level _restore function
 * used when unpickling. _restore binds (cls, state), compares cls by identity against each
 * registered value class's type object, and passes state to the matching class's restore function.
 * The function object is created once and kept for the life of the process.
 */
#include "value.hpp"

#include "py/args.hpp"

namespace quorlen::py {

// Never fails: if the name cannot be read, it clears the error and returns "object", so it can be
// used while an error message is being built.
std::string type_name_of(PyTypeObject* type) {
  Ref name = Ref::steal(PyType_GetName(type));
  if (!name) {
    PyErr_Clear();
    return "object";
  }
  return utf8_replacing(name.get());
}

// Returns the object itself with a new reference and ignores the second argument.
PyObject* itself(PyObject* self, PyObject*) { return Py_NewRef(self); }

namespace {

constexpr Signature<2> kRestoreSig{
    "_restore", {{{"cls", kPositional, kRequired}, {"state", kPositional, kRequired}}}};

// If a class's type object cannot be made, that error is returned. If no class matches, TypeError
// is raised.
PyObject* restore_value(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind(kRestoreSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  for (const ValueClass& value_class : value_classes()) {
    PyTypeObject* type = value_class.type();
    if (!type) return nullptr;
    if (reinterpret_cast<PyObject*>(type) != (*bound)[0]) continue;
    auto made = value_class.restore((*bound)[1]);
    return made ? made->release() : nullptr;
  }
  raise(PyExc_TypeError, "_restore: not a class that quorlen restores");
  return nullptr;
}

PyMethodDef restore_def = {
    "_restore", fastcall_method<restore_value>(), METH_FASTCALL | METH_KEYWORDS,
    "_restore(cls, state)\n--\n\n"
    "Unpickling support: a new instance of one of quorlen's value classes from the tuple of\n"
    "fields its __reduce__ gave. Fields of the wrong type raise TypeError."};

}  // namespace

// If creation fails, null is returned with the error set and the static stays empty, so the next
// call tries again. The module name is set to "quorlen".
PyObject* restore_function() {
  static PyObject* function = nullptr;  // one object for the life of the process
  if (function) return function;
  Ref module_name = str("quorlen");
  if (!module_name) return nullptr;
  function = PyCFunction_NewEx(&restore_def, nullptr, module_name.get());
  return function;
}

}  // namespace quorlen::py
