// GuardConfig and RenderResult: the render path's immutable input and output classes.
#include <string>
#include <utility>

#include "py/args.hpp"
#include "py/call.hpp"
#include "py/object.hpp"
#include "quorlen/core/engine.hpp"
#include "quote.hpp"
#include "render.hpp"
#include "value.hpp"

namespace quorlen::py {
namespace {

// ---- GuardConfig -----------------------------------------------------------------------

using core::GuardConfig;

// The description that the generic reduce_method, compare, hash and restore templates work from:
// the class, how to reach its type object, and the GuardConfig members that make up its state.
struct GuardFields {
  using Type = GuardConfig;
  static PyTypeObject* type() { return guard_config_type(); }
  static constexpr auto members = std::tuple{&GuardConfig::enabled, &GuardConfig::advisory};
};

constexpr Signature<2> kGuardConfigSig{
    "GuardConfig", {{{"enabled", kKeywordOnly, kOptional}, {"advisory", kKeywordOnly, kOptional}}}};

// Runs as tp_new through construct, so a C++ exception becomes a Python error instead of escaping.
// Each step returns null with the binder's exception already set. `enabled` defaults to false.
// `opt_str` yields a nested optional: the outer level reports failure and the inner level reports
// presence, so an absent or None advisory leaves config.advisory empty. GuardConfig(enabled=True)
// gives enabled true and no advisory. The advisory text is not checked here; per the class doc, a
// bad override fails at render time.
PyObject* guard_config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  auto bound = bind(kGuardConfigSig, args, kwargs);
  if (!bound) return nullptr;
  auto enabled = bound->flag(0, false);
  if (!enabled) return nullptr;
  auto advisory = bound->opt_str(1);
  if (!advisory) return nullptr;
  GuardConfig config;
  config.enabled = *enabled;
  if (*advisory) config.advisory = std::string(**advisory);
  // make_instance allocates through the type's own tp_alloc and builds the payload only if
  // allocation succeeded; release hands the new reference, or null, to the interpreter.
  return make_instance(type, std::move(config)).release();
}

PyObject* guard_enabled(PyObject* self) {
  return PyBool_FromLong(payload<GuardConfig>(self).enabled);
}

// None when no advisory override was given, otherwise a new str of the override.
PyObject* guard_advisory(PyObject* self) {
  const auto& advisory = payload<GuardConfig>(self).advisory;
  if (!advisory) Py_RETURN_NONE;
  return str(*advisory).release();
}

// Mirrors the keyword form of the constructor, for example GuardConfig(enabled=True,
// advisory=...).
PyObject* guard_repr(PyObject* self) {
  const GuardConfig& g = payload<GuardConfig>(self);
  return str(std::string("GuardConfig(enabled=") + (g.enabled ? "True" : "False") +
             ", advisory=" + quoted_option(g.advisory) + ")")
      .release();
}

// No setters, so assigning either attribute raises AttributeError and an instance never changes
// after tp_new.
PyGetSetDef guard_getset[] = {
    {"enabled", getter<guard_enabled>, nullptr, "Whether untrusted values are guarded.", nullptr},
    {"advisory", getter<guard_advisory>, nullptr,
     "The advisory text replacing the default one, or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Pickling goes through __reduce__ built from GuardFields; the copy entries come after it and the
// table ends with the null sentinel.
PyMethodDef guard_methods[] = {
    reduce_method<GuardFields>(),
    kCopyMethod,
    kDeepCopyMethod,
    {nullptr, nullptr, 0, nullptr},
};

// No tp_init: every value is fixed in tp_new. The plain dealloc fits because the payload holds no
// Python references and the flags lack Py_TPFLAGS_HAVE_GC.
PyType_Slot guard_slots[] = {
    {Py_tp_doc,
     const_cast<char*>(
         "GuardConfig(*, enabled=False, advisory=None)\n--\n\n"
         "Immutable guard settings for Prompt.render.\n\n"
         "With enabled=True every value of an untrusted variable, and every value a template\n"
         "derives from one (loop items, set/with targets, namespace attributes, filter and\n"
         "operator results, ...), is printed wrapped in <untrusted>...</untrusted> with entity\n"
         "escaping, and the result's `guard` holds an advisory sentence for the model. An advisory override must mention the opening tag\n"
         "<untrusted>, the closing tag </untrusted> and an escape indication; otherwise the\n"
         "render raises PromptRenderError (field \"guard\", code \"render\").\n\n"
         "Configurations compare and hash by their settings, and pickle.")},
    {Py_tp_new, reinterpret_cast<void*>(construct<guard_config_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<GuardConfig>)},
    {Py_tp_repr, reinterpret_cast<void*>(unary<guard_repr>)},
    {Py_tp_getset, guard_getset},
    {Py_tp_methods, guard_methods},
    {Py_tp_richcompare, reinterpret_cast<void*>(compare<GuardFields>)},
    {Py_tp_hash, reinterpret_cast<void*>(hash<GuardFields>)},
    {0, nullptr},
};

// The basic size covers the object header plus the GuardConfig payload, and there are no
// variable-size items.
PyType_Spec guard_spec = {"quorlen.GuardConfig", static_cast<int>(sizeof(Instance<GuardConfig>)),
                          0, kClassFlags, guard_slots};

// ---- RenderResult ----------------------------------------------------------------------

using core::RenderResult;

// All six RenderResult fields are listed, including text and guard, so comparison, hashing and
// pickling see the whole result.
struct ResultFields {
  using Type = RenderResult;
  static PyTypeObject* type() { return render_result_type(); }
  static constexpr auto members =
      std::tuple{&RenderResult::text,          &RenderResult::name,
                 &RenderResult::variant,       &RenderResult::template_hash,
                 &RenderResult::render_hash,   &RenderResult::guard};
};

// One getter template serves every std::string member; result_getset instantiates it for text,
// name, variant and both hashes.
template <std::string RenderResult::*Member>
PyObject* result_text(PyObject* self) {
  return str(payload<RenderResult>(self).*Member).release();
}

PyObject* result_guard(PyObject* self) {
  const auto& guard = payload<RenderResult>(self).guard;
  if (!guard) Py_RETURN_NONE;
  return str(*guard).release();
}

// Builds the dict from four fields only: text and guard are never read here. On the first failure
// it returns null, and the Ref drops the partly filled dict.
PyObject* provenance_attributes(PyObject* self) {
  const RenderResult& r = payload<RenderResult>(self);
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  const std::pair<const char*, const std::string*> entries[] = {
      {"quorlen.prompt.name", &r.name},
      {"quorlen.prompt.variant", &r.variant},
      {"quorlen.prompt.template_hash", &r.template_hash},
      {"quorlen.prompt.render_hash", &r.render_hash},
  };
  for (const auto& [key, value] : entries) {
    Ref text = str(*value);
    if (!text || PyDict_SetItemString(dict.get(), key, text.get()) < 0) return nullptr;
  }
  return dict.release();
}

// Shows only the provenance fields, so the rendered text and the guard advisory never appear in a
// repr.
PyObject* result_repr(PyObject* self) {
  const RenderResult& r = payload<RenderResult>(self);
  std::string out = "RenderResult(name=";
  append_quoted(out, r.name);
  out += ", variant=";
  append_quoted(out, r.variant);
  out += ", template_hash=";
  append_quoted(out, r.template_hash);
  out += ", render_hash=";
  append_quoted(out, r.render_hash);
  out += ')';
  return str(out).release();
}

PyGetSetDef result_getset[] = {
    {"text", getter<result_text<&RenderResult::text>>, nullptr,
     "The rendered text; the guard advisory is never part of it.", nullptr},
    {"name", getter<result_text<&RenderResult::name>>, nullptr, "The prompt's name.", nullptr},
    {"variant", getter<result_text<&RenderResult::variant>>, nullptr,
     "The resolved variant: \"default\" for the root body.", nullptr},
    {"template_hash", getter<result_text<&RenderResult::template_hash>>, nullptr,
     "Lowercase hex SHA-256 of the template source that was rendered.", nullptr},
    {"render_hash", getter<result_text<&RenderResult::render_hash>>, nullptr,
     "Lowercase hex SHA-256 of `text`.", nullptr},
    {"guard", getter<result_guard>, nullptr,
     "The guard advisory for the model when a guard was applied, else None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The noargs adapter wraps the call in guarded, matching METH_NOARGS.
PyMethodDef result_methods[] = {
    {"provenance_attributes", noargs<provenance_attributes>, METH_NOARGS,
     "provenance_attributes($self)\n--\n\n"
     "Return a new dict of the four quorlen.prompt.* provenance attributes (name, variant,\n"
     "template_hash, render_hash). It is an allowlist: never the text or the guard, so it\n"
     "can be set as telemetry span attributes as is, with no telemetry dependency."},
    reduce_method<ResultFields>(),
    kCopyMethod,
    kDeepCopyMethod,
    {nullptr, nullptr, 0, nullptr},
};

// There is no Py_tp_new: instances come only from Prompt.render, through make_plain_instance, and
// from unpickling through restore.
PyType_Slot result_slots[] = {
    {Py_tp_doc, const_cast<char*>("The immutable result of one Prompt.render: the text and its "
                                  "provenance (name, variant, template and render hashes).\n\n"
                                  "Results compare and hash by all six fields, and pickle.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<RenderResult>)},
    {Py_tp_repr, reinterpret_cast<void*>(unary<result_repr>)},
    {Py_tp_getset, result_getset},
    {Py_tp_methods, result_methods},
    {Py_tp_richcompare, reinterpret_cast<void*>(compare<ResultFields>)},
    {Py_tp_hash, reinterpret_cast<void*>(hash<ResultFields>)},
    {0, nullptr},
};

// Py_TPFLAGS_DISALLOW_INSTANTIATION makes calling RenderResult() from Python raise TypeError.
PyType_Spec result_spec = {"quorlen.RenderResult",
                           static_cast<int>(sizeof(Instance<RenderResult>)), 0,
                           kClassFlags | Py_TPFLAGS_DISALLOW_INSTANTIATION, result_slots};

}  // namespace

// Each entry pairs a type getter with the function that rebuilds an instance from the state tuple
// given by __reduce__; the _restore function matches its `cls` argument against such pairs.
const ValueClass kRenderResultValue{render_result_type, restore<ResultFields>};
const ValueClass kGuardConfigValue{guard_config_type, restore<GuardFields>};

// once shares a single class across imports. If PyType_FromSpec fails, null is returned with the
// exception set, and the slot stays empty so a later call tries again.
PyTypeObject* render_result_type() {
  static PyObject* type = nullptr;  // one class for the life of the process
  return once(type, [] { return PyType_FromSpec(&result_spec); });
}

PyTypeObject* guard_config_type() {
  static PyObject* type = nullptr;
  return once(type, [] { return PyType_FromSpec(&guard_spec); });
}

}  // namespace quorlen::py
