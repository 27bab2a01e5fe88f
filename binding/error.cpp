/*
 * Defines quorlen's Python error surface: the read-only FieldError row class, the QuorlenError
 * base with its errors descriptor, four exception subclasses, and the conversion of a
 * consumer::ConsumerError into one of them. Each exception is built by build_exception, which
 * calls the class with a one-line summary. It then stores a list of FieldError rows through the
 * errors descriptor into the instance's __dict__. The classes are created on first use and reused,
 * each subclass asking for its base first. register_errors adds them, together with
 * make_prompt_load_error, to the module.
 */
#include "error.hpp"

#include "py/args.hpp"
#include "py/call.hpp"
#include "py/cat.hpp"
#include "py/module.hpp"
#include "py/object.hpp"
#include "quorlen/consumer/error.hpp"
#include "quote.hpp"
#include "value.hpp"

namespace quorlen::py {
namespace {

// ---- FieldError ------------------------------------------------------------------------

struct RowFields {
  using Type = FieldError;
  // Lets the generic helpers compare, hash, pickle and restore FieldError by its three texts, in
  // this order.
  static PyTypeObject* type() { return field_error_type(); }
  static constexpr auto members =
      std::tuple{&FieldError::field, &FieldError::code, &FieldError::message};
};

template <std::string FieldError::*Member>
PyObject* row_text(PyObject* self) {
  // Shared body of the three row getters, selected by the member pointer.
  return str(payload<FieldError>(self).*Member).release();
}

PyObject* field_error_repr(PyObject* self) {
  const FieldError& row = payload<FieldError>(self);
  std::string out = "FieldError(field=";
  append_quoted(out, row.field);
  out += ", code=";
  append_quoted(out, row.code);
  out += ", message=";
  append_quoted(out, row.message);
  out += ')';
  return str(out).release();
}

// The three attributes have no setters, so rows are read-only.
PyGetSetDef field_error_getset[] = {
    {"field", getter<row_text<&FieldError::field>>, nullptr,
     "The offending field or dotted path; \"\" when no single field applies.", nullptr},
    {"code", getter<row_text<&FieldError::code>>, nullptr,
     "The error code, one of a closed vocabulary (\"validation\", \"render\", \"parse\", "
     "\"load\", ...).",
     nullptr},
    {"message", getter<row_text<&FieldError::message>>, nullptr,
     "A readable message that is safe to log: it never holds a bound value.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef field_error_methods[] = {
    reduce_method<RowFields>(),
    kCopyMethod,
    kDeepCopyMethod,
    {nullptr, nullptr, 0, nullptr},
};

// Comparison and hashing go through RowFields, so rows with the same three texts are equal.
PyType_Slot field_error_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "One read-only error row: field, code and message.\n\n"
                    "Made by quorlen when it raises; never constructed from Python. Rows\n"
                    "compare and hash by their three texts, and pickle.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<FieldError>)},
    {Py_tp_repr, reinterpret_cast<void*>(unary<field_error_repr>)},
    {Py_tp_getset, field_error_getset},
    {Py_tp_methods, field_error_methods},
    {Py_tp_richcompare, reinterpret_cast<void*>(compare<RowFields>)},
    {Py_tp_hash, reinterpret_cast<void*>(hash<RowFields>)},
    {0, nullptr},
};

// Cannot be instantiated from Python; rows come from make_row and unpickling.
PyType_Spec field_error_spec = {
    "quorlen.FieldError", static_cast<int>(sizeof(Instance<FieldError>)), 0,
    kClassFlags | Py_TPFLAGS_DISALLOW_INSTANTIATION, field_error_slots};

// Wraps one moved-in FieldError in a new instance, or returns an empty Ref on failure.
Ref make_row(FieldError row) {
  PyTypeObject* type = field_error_type();
  if (!type) return Ref();
  return make_instance(type, std::move(row));
}

// ---- exception classes -----------------------------------------------------------------

PyObject* exception_type(PyObject*& slot, const char* name, const char* doc, PyObject* base) {
  // A base class that failed to be created yields null here, leaving that failure's exception to
  // the caller; otherwise the subclass is created once with that base.
  if (!base) return nullptr;
  return reinterpret_cast<PyObject*>(
      once(slot, [&] { return PyErr_NewExceptionWithDoc(name, doc, base, nullptr); }));
}

// `errors` of every QuorlenError lives in the instance's __dict__, so it pickles with the
// exception. An exception that Python code made by calling the class has no rows yet: its
// first read stores and returns a new empty list, so `errors` is always there to iterate.
PyObject* errors_key() {
  static PyObject* key = nullptr;  // interned once, like the type objects
  // Interned so dictionary lookups share one string object; a failed intern leaves key null and is
  // tried again on the next call.
  if (!key) key = PyUnicode_InternFromString("errors");
  return key;
}

PyObject* get_errors(PyObject* exc) {
  PyObject* key = errors_key();
  // PyObject_GenericGetDict returns the instance dict, creating it when absent; a null key or dict
  // ends the read with an exception set.
  Ref dict = key ? Ref::steal(PyObject_GenericGetDict(exc, nullptr)) : Ref();
  if (!dict) return nullptr;
  // The dict returns a borrowed value, so a new reference is handed to the caller.
  if (PyObject* rows = PyDict_GetItemWithError(dict.get(), key)) return Py_NewRef(rows);
  // A null lookup with an exception pending is an error, not a missing key.
  if (PyErr_Occurred()) return nullptr;
  Ref empty = Ref::steal(PyList_New(0));
  // The empty list is stored before it is returned, so later reads see the same list object.
  if (!empty || PyDict_SetItem(dict.get(), key, empty.get()) < 0) return nullptr;
  return empty.release();
}

int set_errors(PyObject* exc, PyObject* rows, void*) noexcept {
  return guarded(
      [&] {
        // A null value means del exc.errors, which is refused with AttributeError.
        if (!rows) {
          raise(PyExc_AttributeError, "errors cannot be deleted");
          return -1;
        }
        PyObject* key = errors_key();
        Ref dict = key ? Ref::steal(PyObject_GenericGetDict(exc, nullptr)) : Ref();
        // The value is stored as given; it is not checked to be a list of FieldError.
        return dict ? PyDict_SetItem(dict.get(), key, rows) : -1;
      },
      -1);
}

// Defined once and attached only to QuorlenError; the subclasses find it through the class
// hierarchy.
PyGetSetDef errors_getset = {
    "errors", getter<get_errors>, set_errors,
    "The FieldError rows of this error, in order (field, code, message); an empty list for\n"
    "an exception made by calling the class.",
    nullptr};

// QuorlenError, with `errors` as a descriptor of the class that its subclasses inherit.
PyObject* make_quorlen_error() {
  // The descriptor is attached inside this factory, so by the time once stores the class, every
  // subclass made from it inherits errors.
  Ref type = Ref::steal(PyErr_NewExceptionWithDoc(
      "quorlen.QuorlenError",
      "Base of every error of quorlen.\n\n"
      "`errors` holds a list of FieldError rows (field, code, message). Errors pickle with\n"
      "their type, message and rows.",
      PyExc_Exception, nullptr));
  if (!type) return nullptr;
  Ref errors = Ref::steal(
      PyDescr_NewGetSet(reinterpret_cast<PyTypeObject*>(type.get()), &errors_getset));
  // If making or attaching the descriptor fails, the class Ref is dropped and null returned.
  if (!errors || PyObject_SetAttrString(type.get(), "errors", errors.get()) < 0) return nullptr;
  return type.release();
}

// The new exception instance: `summary` as its only argument, `errors` a new list of rows.
Ref build_exception(PyObject* type, const std::string& summary, std::vector<FieldError> rows) {
  // A null type means its creation already failed, so nothing more is built.
  if (!type) return Ref();
  // Rows are wrapped first; a row that cannot be made aborts before the exception is created.
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return Ref();
  for (FieldError& row : rows) {
    Ref item = make_row(std::move(row));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return Ref();
  }
  Ref message = str(summary);
  if (!message) return Ref();
  PyObject* argv[] = {message.get()};
  // Calling the class with the single summary makes it the exception's args and its str().
  Ref exc = Ref::steal(PyObject_Vectorcall(type, argv, 1, nullptr));
  // Setting errors goes through the descriptor, so the list lands in the instance's __dict__.
  if (!exc || PyObject_SetAttrString(exc.get(), "errors", list.get()) < 0) return Ref();
  return exc;
}

// The exception of the failing step, taken as the result.
Ref or_pending(Ref exc) {
  if (exc) return exc;
  // When building failed, the pending exception, for example a MemoryError, is taken and cleared
  // and becomes the result.
  return Ref::steal(PyErr_GetRaisedException());
}

// ---- make_prompt_load_error ------------------------------------------------------------

constexpr Signature<2> kMakeLoadErrorSig{
    "make_prompt_load_error",
    {{{"error_code", kPositional, kRequired}, {"message", kPositional, kRequired}}}};

PyObject* make_prompt_load_error(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  auto bound = bind(kMakeLoadErrorSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  // Both arguments must be str; the first failure returns null with its exception set.
  auto code = bound->str(0);
  if (!code) return nullptr;
  auto message = bound->str(1);
  if (!message) return nullptr;
  // For example, code "load_io" and message "read failed" give "prompt load failed: read failed
  // [load_io]".
  const std::string summary = cat("prompt load failed: ", *message, " [", *code, "]");
  // One row with an empty field, since a loader failure is not tied to one field.
  std::vector<FieldError> rows{FieldError{"", std::string(*code), std::string(*message)}};
  // The exception is returned as the call's value, not raised; if building it fails, the pending
  // exception is returned in its place.
  return or_pending(build_exception(prompt_load_error_type(), summary, std::move(rows)))
      .release();
}

PyMethodDef make_prompt_load_error_def = {
    "make_prompt_load_error",
    fastcall_method<make_prompt_load_error>(),
    METH_FASTCALL | METH_KEYWORDS,
    "make_prompt_load_error(error_code, message)\n--\n\n"
    "Return (not raise) a new PromptLoadError for a loader's failure.\n\n"
    "Its summary is \"prompt load failed: MESSAGE [ERROR_CODE]\" and its errors hold one row\n"
    "{field \"\", code error_code, message}. Use \"load_not_found\" when the key is absent\n"
    "and \"load_io\" for an I/O error or an exceeded size. Raises TypeError when either\n"
    "argument is not a str."};

}  // namespace

// ---- public ----------------------------------------------------------------------------

const ValueClass kFieldErrorValue{field_error_type, restore<RowFields>};

PyTypeObject* field_error_type() {
  static PyObject* type = nullptr;  // one class for the life of the process
  return once(type, [] { return PyType_FromSpec(&field_error_spec); });
}

// Built by make_quorlen_error on first use, so its errors descriptor is present before any
// subclass is made.
PyObject* quorlen_error_type() {
  static PyObject* type = nullptr;
  return reinterpret_cast<PyObject*>(once(type, make_quorlen_error));
}

PyObject* validation_error_type() {
  static PyObject* type = nullptr;
  // Each subclass getter asks for QuorlenError first, so the base exists before the subclass is
  // created.
  return exception_type(type, "quorlen.PromptValidationError",
                        "Typed-variable validation failed: one FieldError row per offending "
                        "field, code \"validation\".",
                        quorlen_error_type());
}

PyObject* render_error_type() {
  static PyObject* type = nullptr;
  return exception_type(
      type, "quorlen.PromptRenderError",
      "A template render, source lookup or analysis failed.\n\n"
      "Render and excluded-feature messages are scrubbed of bound values; parse messages keep "
      "the template-syntax detail.",
      quorlen_error_type());
}

PyObject* load_error_type() {
  static PyObject* type = nullptr;
  return exception_type(type, "quorlen.LoadError",
                        "Malformed definition text or a shape violation; nothing was "
                        "partially loaded. One row, code \"load\".",
                        quorlen_error_type());
}

PyObject* prompt_load_error_type() {
  static PyObject* type = nullptr;
  return exception_type(
      type, "quorlen.PromptLoadError",
      "A loader call failed: \"load_not_found\" when the key is absent, \"load_io\" on an I/O "
      "error or an exceeded maximum size. Distinct from LoadError; built with "
      "make_prompt_load_error().",
      quorlen_error_type());
}

// For example, head "validation failed" with one row (field "name", code "validation", message
// "field required") gives "validation failed (1 error(s)); name: field required [validation]";
// rows keep their order.
std::string summarize(std::string_view head, std::span<const FieldError> rows) {
  std::string out(head);
  out += " (" + std::to_string(rows.size()) + " error(s))";
  for (const FieldError& row : rows) {
    out += "; ";
    out += row.field;
    out += ": ";
    out += row.message;
    out += " [";
    out += row.code;
    out += ']';
  }
  return out;
}

Ref consumer_error_to_pyerr(consumer::ConsumerError error) {
  using Kind = consumer::ConsumerError::Kind;
  // Validation and Render summarize their rows and move them into the exception; Load, and any
  // kind the switch does not name, falls through to the code after it.
  switch (error.kind) {
    case Kind::Validation: {
      const std::string summary = summarize("validation failed", error.rows);
      return or_pending(
          build_exception(validation_error_type(), summary, std::move(error.rows)));
    }
    case Kind::Render: {
      const std::string summary = summarize("render failed", error.rows);
      return or_pending(build_exception(render_error_type(), summary, std::move(error.rows)));
    }
    case Kind::Load:
      break;
  }
  // A load error's summary uses its text, and its rows come from as_rows().
  const std::string summary = "failed to load prompt definition: " + error.text;
  return or_pending(build_exception(load_error_type(), summary, error.as_rows()));
}

std::unexpected<Raised> raise_error(Ref exception) {
  // When building failed, exception is empty and the error already pending stays the one raised;
  // either way the caller gets raised().
  if (exception) PyErr_SetRaisedException(exception.release());
  return raised();
}

Result<void> register_errors(PyObject* module) {
  // FieldError is added first, then each exception class; a null class means its creation failed
  // with an exception pending.
  if (!add_type(module, field_error_type())) return raised();
  for (PyObject* type : {quorlen_error_type(), validation_error_type(), render_error_type(),
                         load_error_type(), prompt_load_error_type()}) {
    if (!type) return raised();
    // Exception classes carry their qualified name; the module attribute is the short one.
    if (!add_type(module, reinterpret_cast<PyTypeObject*>(type))) return raised();
  }
  // The module function is registered last, and its result is the call's result.
  return add_function(module, &make_prompt_load_error_def);
}

}  // namespace quorlen::py
