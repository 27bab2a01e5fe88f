/*
 * Implements the Python Prompt class, a consumer::Prompt paired with an optional validators
 * object. Construction has two entry points. Prompt(shape) turns a model or plain data into JSON
 * text and loads it; from_yaml, from_json and from_toml load caller-supplied text. Every path ends
 * in finish, which maps consumer errors, checks validator coverage and wraps the result in a new
 * instance. Getters, to_dict and to_json convert the stored definition back to Python, while
 * equality, hashing and pickling all rest on definition_text plus the identity of the validators
 * object. Instances hold a Python reference, so the type takes part in garbage collection through
 * traverse and clear.
 */
#include "prompt.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "check.hpp"
#include "derive.hpp"
#include "error.hpp"
#include "marshal.hpp"
#include "py/args.hpp"
#include "py/call.hpp"
#include "py/exception_text.hpp"
#include "py/object.hpp"
#include "quorlen/consumer/check.hpp"
#include "quote.hpp"
#include "render.hpp"
#include "value.hpp"

namespace quorlen::py {
namespace {

namespace record = core::generated::prompt_definition;

// ---- construction ----------------------------------------------------------------------

// A pending exception that must not be hidden (not an ordinary Exception) stays pending;
// an ordinary one becomes a load failure with its text form.
std::unexpected<Raised> load_from_pending() {
  // Exceptions that derive only from BaseException, such as KeyboardInterrupt, fail this match and
  // are passed on untouched. The caller must have an exception pending when it calls here.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return raised();
  // The pending exception's text becomes the message of the load failure.
  return raise_load(take_exception_text());
}

// The JSON text of a definition given as a model (anything with a callable model_dump_json)
// or as plain Python data.
Result<std::string> definition_to_json(PyObject* shape) {
  // A missing attribute means the shape is not a model; any other lookup error is routed through
  // load_from_pending instead of being cleared.
  Ref dump = Ref::steal(PyObject_GetAttrString(shape, "model_dump_json"));
  if (!dump) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return load_from_pending();
    PyErr_Clear();
  }
  // An attribute that exists but is not callable also falls through to the plain-data path below.
  if (dump && PyCallable_Check(dump.get())) {
    // The call below is dump(exclude_none=True) in vectorcall form: zero positional arguments, and
    // a kwnames tuple naming the one value in argv.
    Ref key = Ref::steal(PyUnicode_InternFromString("exclude_none"));
    Ref kwnames = key ? Ref::steal(PyTuple_Pack(1, key.get())) : Ref();
    if (!kwnames) return raised();
    PyObject* argv[] = {Py_True};
    Ref text = Ref::steal(PyObject_Vectorcall(dump.get(), argv, 0, kwnames.get()));
    if (!text) {
      // A failure that discard_exception refuses to drop stays pending. Otherwise it is replaced
      // by a generic load failure with no detail from the model.
      if (!discard_exception()) return raised();
      return raise_load("could not serialize the prompt definition");
    }
    // A non-str result is reported as a load failure naming the returned type, for example "...
    // not bytes".
    if (!PyUnicode_Check(text.get()))
      return raise_load("TypeError: model_dump_json() must return str, not " +
                        type_name(text.get()));
    auto utf8_text = utf8(text.get());
    if (!utf8_text) return load_from_pending();
    // Copied into a std::string, so the result outlives the str returned by the dump call.
    return std::string(*utf8_text);
  }
  // Plain data is converted to a JSON value. Its error either marks a Python exception as still
  // pending or carries a message for a load failure.
  auto value = json_from_python(shape);
  if (!value) {
    if (value.error().pending) return raised();
    return raise_load(std::move(value.error().message));
  }
  // Both paths yield JSON text, so every Prompt(shape) goes through the same from_json loader as
  // Prompt.from_json.
  return core::json::write(*value);
}

}  // namespace

// Every variable with validation_required must be a field of the validators model. Names
// are examined in ascending byte order so the reported one does not depend on map order.
Result<void> check_validator_coverage(const record::PromptDefinition& definition,
                                      PyObject* validators) {
  // Pointers into the definition's keys avoid copying names; they stay valid only while
  // `definition` is alive.
  std::vector<const std::string*> required;
  for (const auto& [name, variable] : definition.variables)
    if (variable.validation_required) required.push_back(&name);
  if (required.empty()) return {};
  // Example: required variables "topic" and "name" are checked as "name" then "topic", so "name"
  // is the one reported.
  std::sort(required.begin(), required.end(),
            [](const std::string* a, const std::string* b) { return *a < *b; });
  // Without validators, only the first required name appears in the error, even when several are
  // required.
  if (!validators)
    return raise_validation(*required.front(),
                            "variable `" + *required.front() +
                                "` has `validation_required = true` but no validators were "
                                "supplied at construction");
  // If the attribute lookup fails with an exception that can be discarded, the error is reported
  // as a validation error with an empty variable name.
  Ref fields = Ref::steal(PyObject_GetAttrString(validators, "model_fields"));
  if (!fields) {
    if (!discard_exception()) return raised();
    return raise_validation(
        "", "validators must be a Pydantic model class (must have `model_fields`)");
  }
  for (const std::string* name : required) {
    Ref key = str(*name);
    if (!key) return raised();
    // PySequence_Contains uses the `in` protocol, so a mapping such as Pydantic's model_fields
    // dict is searched by key.
    const int found = PySequence_Contains(fields.get(), key.get());
    // A lookup error that gets discarded leaves found at -1 and is then reported as an undeclared
    // field.
    if (found < 0 && !discard_exception()) return raised();
    if (found != 1)
      return raise_validation(*name, "variable `" + *name +
                                         "` has `validation_required = true` but the supplied "
                                         "validators model does not declare this field "
                                         "(introspected via `model_fields`)");
  }
  return {};
}

namespace {

// The new Python Prompt, once the coverage check passes.
Result<Ref> finish(std::expected<consumer::Prompt, consumer::ConsumerError> built,
                   PyObject* validators, PyTypeObject* type) {
  // Load and template errors are raised before the coverage check, so a definition that fails both
  // reports the consumer error.
  if (!built) return raise_consumer(std::move(built.error()));
  if (!check_validator_coverage(built->definition(), validators)) return raised();
  // prompt_type() can return null with its creation error pending; that error is what the caller
  // sees.
  if (!type) return raised();
  // The instance keeps the validators object, possibly null, next to the prompt; traverse and
  // clear below account for it.
  Ref self = make_instance(type, PromptData{std::move(*built), Ref::borrow(validators)});
  if (!self) return raised();
  return self;
}

// Turns a Result into the CPython convention: a new reference on success, or nullptr with the
// exception pending.
PyObject* release(Result<Ref> r) { return r ? r->release() : nullptr; }

constexpr Signature<2> kPromptSig{
    "Prompt", {{{"shape", kPositional, kRequired}, {"validators", kKeywordOnly, kOptional}}}};

// Implements tp_new. It binds (shape, *, validators), serializes the shape and builds the prompt
// on the type that was passed in.
PyObject* prompt_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  auto bound = bind(kPromptSig, args, kwargs);
  if (!bound) return nullptr;
  auto text = definition_to_json((*bound)[0]);
  if (!text) return nullptr;
  return release(finish(consumer::Prompt::from_json(*text), bound->opt(1), type));
}

using Loader = std::expected<consumer::Prompt, consumer::ConsumerError> (*)(std::string_view);

// One instantiation per text format, where Load picks the parser. As a static method it ignores
// its first argument and builds on prompt_type().
template <const Signature<2>& Sig, Loader Load>
PyObject* from_text(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind(Sig, args, nargs, kwnames);
  if (!bound) return nullptr;
  auto text = bound->str(0);
  if (!text) return nullptr;
  return release(finish(Load(*text), bound->opt(1), prompt_type()));
}

constexpr Signature<2> kFromYamlSig{
    "from_yaml", {{{"text", kPositional, kRequired}, {"validators", kKeywordOnly, kOptional}}}};
constexpr Signature<2> kFromJsonSig{
    "from_json", {{{"text", kPositional, kRequired}, {"validators", kKeywordOnly, kOptional}}}};
constexpr Signature<2> kFromTomlSig{
    "from_toml", {{{"text", kPositional, kRequired}, {"validators", kKeywordOnly, kOptional}}}};

// ---- properties ------------------------------------------------------------------------

const consumer::Prompt& prompt_of(PyObject* self) { return payload<PromptData>(self).prompt; }

// Each getter builds a new Python object from the stored prompt on every access, so changing a
// returned value never changes the prompt.
PyObject* prompt_name(PyObject* self) { return str(prompt_of(self).name()).release(); }
PyObject* prompt_role(PyObject* self) {
  return str(record::to_string(prompt_of(self).role())).release();
}
PyObject* prompt_body(PyObject* self) { return str(prompt_of(self).body()).release(); }

// Variables are written to JSON and then converted to Python, giving a new dict each time.
PyObject* prompt_variables(PyObject* self) {
  return release(json_to_python(record::to_json(prompt_of(self).variables())));
}
PyObject* prompt_variants(PyObject* self) {
  return release(json_to_python(record::to_json(prompt_of(self).variants())));
}
PyObject* prompt_output_model(PyObject* self) {
  const auto& model = prompt_of(self).output_model();
  // An absent output model reads as None.
  if (!model) Py_RETURN_NONE;
  return str(*model).release();
}
PyObject* prompt_metadata(PyObject* self) {
  return release(json_to_python(prompt_of(self).metadata()));
}

// ---- methods ---------------------------------------------------------------------------

constexpr Signature<1> kGetSourceSig{"get_source", {{{"variant", kKeywordOnly, kOptional}}}};

// A variant of None selects the root body. An undeclared variant comes back from the consumer as
// an error and is raised as the mapped exception.
PyObject* prompt_get_source(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  auto bound = bind(kGetSourceSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  auto variant = bound->opt_str(0);
  if (!variant) return nullptr;
  auto source = prompt_of(self).get_source(*variant);
  if (!source) return release(raise_consumer(std::move(source.error())));
  return str(*source).release();
}

// Builds the report from the consumer's lint result and returns it.
PyObject* prompt_check(PyObject* self) {
  return make_check_report(consumer::check(prompt_of(self))).release();
}

// ---- export, comparison, pickling ------------------------------------------------------

// The definition's JSON form as the record writer writes it: compact, keys in byte order.
// Prompts compare, hash and pickle through this text, so what is equal is exactly what
// would be written and read back alike.
std::string definition_text(PyObject* self) {
  // Re-serialized on every call, so each comparison and each hash pays for a full write of the
  // definition.
  return core::json::write(record::to_json(prompt_of(self).definition()));
}

PyObject* prompt_to_json(PyObject* self) { return str(definition_text(self)).release(); }

PyObject* prompt_to_dict(PyObject* self) {
  return release(json_to_python(record::to_json(prompt_of(self).definition())));
}

PyObject* validators_of(PyObject* self) { return payload<PromptData>(self).validators.get(); }

// Equal prompts have the same definition and the very same validators object.
PyObject* prompt_compare(PyObject* self, PyObject* other, int op) noexcept {
  return guarded([&]() -> PyObject* {
    // Only instances of exactly the same type compare; everything else gets NotImplemented, which
    // leaves == to Python's identity fallback.
    if ((op != Py_EQ && op != Py_NE) || Py_TYPE(other) != Py_TYPE(self))
      Py_RETURN_NOTIMPLEMENTED;
    // Validators are compared by identity first, which is cheap. Example: two prompts built from
    // the same text with different validators classes are unequal, and the self == other shortcut
    // skips serialization.
    const bool equal = validators_of(self) == validators_of(other) &&
                       (self == other || definition_text(self) == definition_text(other));
    return PyBool_FromLong((op == Py_EQ) == equal);
  });
}

// Consistent with prompt_compare: equal prompts share definition text and the same validators
// pointer, so they hash alike. Any failure yields -1 with the error pending.
Py_hash_t prompt_hash(PyObject* self) noexcept {
  return guarded(
      [&]() -> Py_hash_t {
        PyObject* validators = validators_of(self);
        // The address stands in for the validators object's identity; a prompt without validators
        // uses None's address.
        Ref identity = Ref::steal(PyLong_FromVoidPtr(validators ? validators : Py_None));
        // tuple_of yields null if either part failed, and that null is turned into -1 here.
        Ref state = tuple_of(str(definition_text(self)), identity);
        return state ? PyObject_Hash(state.get()) : -1;
      },
      Py_hash_t{-1});
}

// Pickled as Prompt.from_json(text, validators=V): unpickling builds the prompt again from
// its definition text, with every check of construction, so no pickle can make a prompt
// that construction would refuse. Validators pickle as Python pickles them (a class by
// reference).
PyObject* prompt_reduce(PyObject* self) {
  // from_json is looked up on the instance's own type, so unpickling calls the loader that type
  // exposes.
  Ref loader = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)),
                                                 "from_json"));
  if (!loader) return nullptr;
  PyObject* validators = validators_of(self);
  // __reduce__ passes only positional arguments, so validators are bound as a keyword through
  // functools.partial(from_json, validators=V).
  if (validators) {
    Ref functools = Ref::steal(PyImport_ImportModule("functools"));
    Ref partial = functools ? Ref::steal(PyObject_GetAttrString(functools.get(), "partial"))
                            : Ref();
    Ref keywords = Ref::steal(PyDict_New());
    if (!partial || !keywords ||
        PyDict_SetItemString(keywords.get(), "validators", validators) < 0)
      return nullptr;
    Ref args = tuple_of(loader);
    if (!args) return nullptr;
    loader = Ref::steal(PyObject_Call(partial.get(), args.get(), keywords.get()));
    if (!loader) return nullptr;
  }
  // Returns (loader, (text,)); unpickling calls loader(text), which loads and validates the
  // definition again.
  return tuple_of(loader, tuple_of(str(definition_text(self)))).release();
}

// The repr shows only the name and role, each passed through append_quoted, and never the bodies
// or variables.
PyObject* prompt_repr(PyObject* self) {
  const consumer::Prompt& p = prompt_of(self);
  std::string out = "Prompt(name=";
  append_quoted(out, p.name());
  out += ", role=";
  append_quoted(out, record::to_string(p.role()));
  out += ')';
  return str(out).release();
}

// Visits the heap type the instance references and the validators object, so the collector can
// find cycles through validators.
int prompt_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(payload<PromptData>(self).validators.get());
  return 0;
}

// Drops only the validators reference, which is the one Python object that can close a cycle; the
// consumer prompt is left in place.
int prompt_clear(PyObject* self) {
  payload<PromptData>(self).validators = Ref();
  return 0;
}

// The three loaders are static methods, so Prompt.from_json(text) works without an instance.
PyMethodDef prompt_methods[] = {
    {"from_yaml", fastcall_method<from_text<kFromYamlSig, consumer::Prompt::from_yaml>>(),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_yaml(text, *, validators=None)\n--\n\n"
     "Build a Prompt from YAML text already read by the caller (no file is opened).\n\n"
     "Raises LoadError for malformed text or a shape mismatch, PromptRenderError when a\n"
     "template does not compile or reads an undeclared variable, and PromptValidationError\n"
     "when `validators` do not cover a validation_required variable."},
    {"from_json", fastcall_method<from_text<kFromJsonSig, consumer::Prompt::from_json>>(),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_json(text, *, validators=None)\n--\n\n"
     "Build a Prompt from JSON text already read by the caller (no file is opened).\n\n"
     "Raises LoadError for malformed text or a shape mismatch, PromptRenderError when a\n"
     "template does not compile or reads an undeclared variable, and PromptValidationError\n"
     "when `validators` do not cover a validation_required variable."},
    {"from_toml", fastcall_method<from_text<kFromTomlSig, consumer::Prompt::from_toml>>(),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_toml(text, *, validators=None)\n--\n\n"
     "Build a Prompt from TOML text already read by the caller (no file is opened).\n\n"
     "Raises LoadError for malformed text or a shape mismatch, PromptRenderError when a\n"
     "template does not compile or reads an undeclared variable, and PromptValidationError\n"
     "when `validators` do not cover a validation_required variable."},
    {"get_source", fastcall_method<prompt_get_source>(), METH_FASTCALL | METH_KEYWORDS,
     "get_source($self, *, variant=None)\n--\n\n"
     "Return the unrendered template source of the root body (no variant, or \"default\")\n"
     "or of the named variant. Raises PromptRenderError for an undeclared variant."},
    {"check", noargs<prompt_check>, METH_NOARGS,
     "check($self)\n--\n\n"
     "Run the advisory lint and return a new CheckReport; never renders, never raises."},
    {"render", fastcall_method<prompt_render>(), METH_FASTCALL | METH_KEYWORDS, kRenderDoc},
    {"derive", fastcall_method<prompt_derive>(), METH_FASTCALL | METH_KEYWORDS, kDeriveDoc},
    {"to_dict", noargs<prompt_to_dict>, METH_NOARGS,
     "to_dict($self)\n--\n\n"
     "Return the definition as a new dict in its JSON form (keys sorted; empty maps and an\n"
     "absent output_model left out), so that Prompt(p.to_dict(), validators=V) == p."},
    {"to_json", noargs<prompt_to_json>, METH_NOARGS,
     "to_json($self)\n--\n\n"
     "Return the definition as compact JSON text with sorted keys, as it is saved, so that\n"
     "Prompt.from_json(p.to_json(), validators=V) == p."},
    {"__reduce__", noargs<prompt_reduce>, METH_NOARGS,
     "__reduce__($self)\n--\n\n"
     "Pickle support: Prompt.from_json with the definition text and the validators, so\n"
     "unpickling validates the definition again."},
    kCopyMethod,
    kDeepCopyMethod,
    {nullptr, nullptr, 0, nullptr},
};

// Every attribute has a null setter, making each one read-only from Python.
PyGetSetDef prompt_getset[] = {
    {"name", getter<prompt_name>, nullptr, "The prompt's name.", nullptr},
    {"role", getter<prompt_role>, nullptr, "\"system\", \"user\" or \"assistant\".", nullptr},
    {"body", getter<prompt_body>, nullptr, "The root body's template source.", nullptr},
    {"variables", getter<prompt_variables>, nullptr,
     "A new dict on each access: variable name -> its declaration (type, description,\n"
     "trusted, validation_required), keys in sorted order.",
     nullptr},
    {"variants", getter<prompt_variants>, nullptr,
     "A new dict on each access: variant name -> its record (body, metadata).", nullptr},
    {"output_model", getter<prompt_output_model>, nullptr,
     "The output model's name, or None. Carried as metadata only.", nullptr},
    {"metadata", getter<prompt_metadata>, nullptr,
     "A new dict on each access: the definition's metadata ({} when it has none).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// tp_traverse and tp_clear are paired with the GC flag set in prompt_spec and the dealloc_gc
// deallocator.
PyType_Slot prompt_slots[] = {
    {Py_tp_doc,
     const_cast<char*>(
         "Prompt(shape, *, validators=None)\n--\n\n"
         "An immutable prompt definition, fully validated at construction: its shape, every\n"
         "template (it must compile and use no include, extends, import, macro or block), and\n"
         "that every variable a template reads is declared.\n\n"
         "Build one from a dict or a generated model (anything with model_dump_json), or from\n"
         "text with Prompt.from_yaml, Prompt.from_json or Prompt.from_toml. `validators` (a\n"
         "Pydantic model class) is kept for render() and must declare every variable marked\n"
         "validation_required.\n\n"
         "Two prompts are equal when their definitions are (as to_json() writes them) and they\n"
         "hold the same validators object; prompts hash accordingly, pickle as their\n"
         "definition text and validators, and copy as themselves.")},
    {Py_tp_new, reinterpret_cast<void*>(construct<prompt_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_gc<PromptData>)},
    {Py_tp_traverse, reinterpret_cast<void*>(prompt_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(prompt_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(unary<prompt_repr>)},
    {Py_tp_richcompare, reinterpret_cast<void*>(prompt_compare)},
    {Py_tp_hash, reinterpret_cast<void*>(prompt_hash)},
    {Py_tp_methods, prompt_methods},
    {Py_tp_getset, prompt_getset},
    {0, nullptr},
};

// Py_TPFLAGS_HAVE_GC is needed because instances hold a reference to an arbitrary Python object,
// the validators.
PyType_Spec prompt_spec = {"quorlen.Prompt", static_cast<int>(sizeof(Instance<PromptData>)), 0,
                           kClassFlags | Py_TPFLAGS_HAVE_GC, prompt_slots};

}  // namespace

PyTypeObject* prompt_type() {
  // once() creates the type on first call and then returns the cached object; a failed creation
  // returns null with the error pending.
  static PyObject* type = nullptr;  // one class for the life of the process
  return once(type, [] { return PyType_FromSpec(&prompt_spec); });
}

}  // namespace quorlen::py
