// Prompt.render: bind, validate in Python, convert the dump into the engine's values, render
// in the kernel, and translate a kernel failure (scrubbed unless detail is revealed).
#include "render.hpp"

#include <optional>
#include <utility>

#include "error.hpp"
#include "marshal.hpp"
#include "prompt.hpp"
#include "py/args.hpp"
#include "py/object.hpp"
#include "quorlen/consumer/error.hpp"
#include "quorlen/core/engine.hpp"

namespace quorlen::py {
namespace {

using core::GuardConfig;

// ---- render ----------------------------------------------------------------------------

constexpr Signature<5> kRenderSig{"render",
                                  {{{"model", kPositional, kOptional},
                                    {"data", kKeywordOnly, kOptional},
                                    {"variant", kKeywordOnly, kOptional},
                                    {"guard", kKeywordOnly, kOptional},
                                    {"unsafe_reveal_render_detail", kKeywordOnly, kOptional}}}};

// The keyword name "data", made once per process (an immutable string, like the type objects).
PyObject* data_name() {
  static PyObject* name = nullptr;
  if (!name) name = PyUnicode_InternFromString("data");
  return name;
}

// The common call shapes, render(model), render(model, data=...) and render(data=...), bound
// by the keyword's identity: a call site's keyword is the interpreter's interned "data", the
// very object data_name() holds. Any other shape (another keyword, a name built at run time,
// a mistake to report) is left to the general binder.
std::optional<Bound<5>> bind_common(PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (nargs > 1) return std::nullopt;
  Bound<5> bound(kRenderSig);
  if (nargs == 1) bound.slots()[0] = args[0];
  if (kwnames) {
    PyObject* data = data_name();
    if (!data) {
      PyErr_Clear();  // the general binder needs no such name
      return std::nullopt;
    }
    if (PyTuple_Size(kwnames) != 1 || PyTuple_GetItem(kwnames, 0) != data) return std::nullopt;
    bound.slots()[1] = args[nargs];
  }
  return bound;
}

Result<Ref> render(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<Bound<5>> common = bind_common(args, nargs, kwnames);
  auto bound = common ? Result<Bound<5>>(*common) : bind(kRenderSig, args, nargs, kwnames);
  if (!bound) return raised();
  PyObject* model = bound->opt(0);
  PyObject* data = bound->opt(1);
  auto variant = bound->opt_str(2);
  if (!variant) return raised();
  auto guard = bound->opt_exact(3, guard_config_type());
  if (!guard) return raised();
  auto reveal = bound->flag(4, false);
  if (!reveal) return raised();

  const PromptData& prompt = payload<PromptData>(self);
  if (!model) {
    if (!prompt.validators)
      return raise_validation("",
                              "render() requires a model or validators bound at construction");
    if (!data)
      return raise_validation("",
                              "render() with no model arg requires explicit data= when using a "
                              "bound validator class");
  }
  // Validation may run arbitrary Python code: hold what it uses for the whole call.
  Ref validating = Ref::borrow(model ? model : prompt.validators.get());
  auto validated = validate_in_python(validating.get(), data);
  if (!validated) return raised();
  auto value = to_kernel_value(validated->get());
  if (!value) return raised();

  const GuardConfig unguarded;
  const GuardConfig& config = *guard ? payload<GuardConfig>(*guard) : unguarded;
  auto result = core::render(prompt.prompt.definition(), *variant, std::move(*value), config,
                             interruptible_render());
  if (!result && PyErr_Occurred()) return raised();
  if (!result)
    return raise_consumer(consumer::from_kernel_revealing(std::move(result.error()), *reveal));
  PyTypeObject* type = render_result_type();
  if (!type) return raised();
  Ref out = make_plain_instance(type, std::move(*result));
  if (!out) return raised();
  return out;
}

}  // namespace

Result<jinja::Value> to_kernel_value(PyObject* object) {
  auto value = kernel_value_from_python(object);
  if (value) return std::move(*value);
  if (value.error().pending) return raised();
  return raise_load("could not marshal Python value: " + value.error().message);
}

jinja::RenderOptions interruptible_render() {
  return {.interrupted = [] { return PyErr_CheckSignals() != 0; }};
}

PyObject* prompt_render(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  auto out = render(self, args, nargs, kwnames);
  return out ? out->release() : nullptr;
}

}  // namespace quorlen::py
