/*
 * Binds Python call arguments to a fixed parameter list with CPython-style TypeError messages.
 * bind copies the positional arguments into slots of `out`, then places keywords from either
 * vectorcall kwnames or a kwargs dict by name, then checks that every required slot is filled.
 * Unset slots stay null, so `out` must start all null. The as_* helpers then check the type of a
 * bound object, raising TypeError that names the function and the parameter.
 */
#include "py/args.hpp"

#include <string>

#include "py/cat.hpp"

namespace quorlen::py::detail {
namespace {

// Example: (1, "positional argument") gives "1 positional argument", and (2, ...) gives "2
// positional arguments".
std::string plural(std::size_t n, std::string_view word) {
  return cat(n, ' ', word, n == 1 ? "" : "s");
}

// Index of the parameter named `key`, or params.size().
std::size_t find(std::span<const Param> params, std::string_view key) {
  // A linear scan by exact name; the parameter lists here are short.
  std::size_t i = 0;
  while (i < params.size() && params[i].name != key) ++i;
  return i;
}

// Keyword rules are checked in a fixed order: the name must be a str, the parameter must exist,
// and it must not already be filled by position or by an earlier keyword.
Result<void> bind_keyword(std::string_view function, std::span<const Param> params,
                          std::span<PyObject*> out, Py_ssize_t npositional, PyObject* key,
                          PyObject* value) {
  // Keyword names are exact str but for a caller's own **mapping: the pointer test first, as
  // the subclass test is a call under the stable ABI.
  if (Py_TYPE(key) != &PyUnicode_Type && !PyUnicode_Check(key))
    return raise(PyExc_TypeError, "keywords must be strings");
  auto name = utf8(key);
  if (!name) return raised();
  const std::size_t i = find(params, *name);
  if (i == params.size()) {
    if (params.empty())
      return raise(PyExc_TypeError, cat(function, "() takes no keyword arguments"));
    return raise(PyExc_TypeError,
                 cat(function, "() got an unexpected keyword argument '", *name, "'"));
  }
  // Example: f(a, b) called as f(1, a=2) finds index 0, which is below npositional 1, and raises
  // TypeError.
  if (static_cast<Py_ssize_t>(i) < npositional)
    return raise(PyExc_TypeError, cat("argument for ", function, "() given by name ('", *name,
                                      "') and position (", i + 1, ")"));
  // Positional conflicts were caught above, so a non-null slot here was filled by an earlier
  // keyword.
  if (out[i])
    return raise(PyExc_TypeError,
                 cat(function, "() got multiple values for argument '", *name, "'"));
  out[i] = value;
  return {};
}

}  // namespace

Result<void> bind(std::string_view function, std::span<const Param> params,
                  std::span<PyObject*> out, PyObject* const* positional, Py_ssize_t npositional,
                  PyObject* kwnames, PyObject* kwdict) {
  // Positional parameters are those before the first keyword-only one. min_positional is the count
  // up to the last required positional parameter.
  std::size_t max_positional = 0, min_positional = 0;
  for (const Param& p : params) {
    if (p.keyword_only) break;
    ++max_positional;
    if (p.required) min_positional = max_positional;
  }
  const auto given = static_cast<std::size_t>(npositional);
  if (given > max_positional) {
    if (params.empty())
      return raise(PyExc_TypeError,
                   cat(function, "() takes no arguments (", given, " given)"));
    if (max_positional == 0)
      return raise(PyExc_TypeError,
                   cat(function, "() takes no positional arguments"));
    // Example: two positional parameters with only the first required and 3 given produce "f()
    // takes at most 2 positional arguments (3 given)".
    return raise(PyExc_TypeError,
                 cat(function, "() takes ",
                     min_positional < max_positional ? "at most" : "exactly", " ",
                     plural(max_positional, "positional argument"), " (", given, " given)"));
  }
  for (std::size_t i = 0; i < given; ++i) out[i] = positional[i];

  if (kwnames) {
    const Py_ssize_t n = PyTuple_Size(kwnames);
    for (Py_ssize_t k = 0; k < n; ++k) {
      // Under the vectorcall convention, keyword values follow the positional ones in the same
      // array, in kwnames order.
      if (!bind_keyword(function, params, out, npositional, PyTuple_GetItem(kwnames, k),
                        positional[npositional + k]))
        return raised();
    }
  }
  if (kwdict) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(kwdict, &pos, &key, &value)) {
      if (!bind_keyword(function, params, out, npositional, key, value)) return raised();
    }
  }

  // Missing arguments are reported in parameter order, only after all keywords are placed, so a
  // keyword can still satisfy a required positional parameter.
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (out[i] || !params[i].required) continue;
    if (params[i].keyword_only)
      return raise(PyExc_TypeError,
                   cat(function, "() missing required keyword-only argument '",
                       params[i].name, "'"));
    return raise(PyExc_TypeError, cat(function, "() missing required argument '",
                                      params[i].name, "' (pos ", i + 1, ")"));
  }
  return {};
}

namespace {
std::unexpected<Raised> type_mismatch(std::string_view function, std::string_view param,
                                 std::string_view expected, PyObject* o) {
  return raise(PyExc_TypeError, cat(function, "() argument '", param, "' must be ", expected,
                                    ", not ", type_name(o)));
}
}  // namespace

Result<std::string_view> as_str(std::string_view function, std::string_view param, PyObject* o) {
  if (!PyUnicode_Check(o)) return type_mismatch(function, param, "str", o);
  return utf8(o);
}

Result<bool> as_flag(std::string_view function, std::string_view param, PyObject* o) {
  // Only True and False pass; 0, 1 and other truthy objects raise TypeError.
  if (!PyBool_Check(o)) return type_mismatch(function, param, "bool", o);
  return o == Py_True;
}

Result<PyObject*> as_exact(std::string_view function, std::string_view param, PyObject* o,
                           PyTypeObject* type) {
  // Requires the exact type, so subclass instances are rejected. The type's name is fetched only
  // to build the error message.
  if (Py_IS_TYPE(o, type)) return o;
  Ref name = Ref::steal(PyType_GetName(type));
  auto text = name ? utf8(name.get()) : Result<std::string_view>(raised());
  if (!text) return raised();
  return type_mismatch(function, param, *text, o);
}

}  // namespace quorlen::py::detail
