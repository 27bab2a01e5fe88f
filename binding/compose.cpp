/*
 * Implements Composition, an ordered list of (Prompt, validated variables, optional variant)
 * entries built from Python, and Message, the read-only (role, text) result of resolving it.
 * append and from_messages validate and convert each entry's variables up front through
 * append_entry. resolve later renders every stored entry with the core engine and turns the
 * results into a new list of Message. Each composition carries an access counter held through the
 * Access class: appends take it exclusively and reads take it shared, so Python code run during
 * validation cannot re-enter the same composition. Compositions take part in cycle collection
 * through the prompts they hold, and they refuse pickling.
 */
#include "compose.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <jinja/jinja.hpp>

#include "error.hpp"
#include "prompt.hpp"
#include "py/args.hpp"
#include "py/call.hpp"
#include "py/object.hpp"
#include "quorlen/consumer/error.hpp"
#include "quorlen/core/engine.hpp"
#include "quote.hpp"
#include "render.hpp"
#include "value.hpp"

namespace quorlen::py {
namespace {

namespace record = core::generated::prompt_definition;

// ---- Message ---------------------------------------------------------------------------

struct MessageData {
  // The role text, taken from the prompt at resolve time.
  std::string role;
  // The rendered body of one entry.
  std::string text;
};

// Gives Message's type and its two members to the generic reduce, compare, hash and restore
// helpers.
struct MessageFields {
  using Type = MessageData;
  static PyTypeObject* type() { return message_type(); }
  static constexpr auto members = std::tuple{&MessageData::role, &MessageData::text};
};

// Shared body of the role and text getters, selected by the member pointer.
template <std::string MessageData::*Member>
PyObject* message_text(PyObject* self) {
  return str(payload<MessageData>(self).*Member).release();
}

PyObject* message_repr(PyObject* self) {
  const MessageData& m = payload<MessageData>(self);
  std::string out = "Message(role=";
  append_quoted(out, m.role);
  out += ", text=";
  append_quoted(out, m.text);
  out += ')';
  return str(out).release();
}

// Both attributes have null setters, so they are read-only.
PyGetSetDef message_getset[] = {
    {"role", getter<message_text<&MessageData::role>>, nullptr,
     "The role of the entry's prompt: \"system\", \"user\" or \"assistant\".", nullptr},
    {"text", getter<message_text<&MessageData::text>>, nullptr,
     "The entry's rendered body (never a guard advisory).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef message_methods[] = {
    reduce_method<MessageFields>(),
    kCopyMethod,
    kDeepCopyMethod,
    {nullptr, nullptr, 0, nullptr},
};

// Equality and hashing go through MessageFields, so messages with the same role and text compare
// equal.
PyType_Slot message_slots[] = {
    {Py_tp_doc, const_cast<char*>("One role-tagged rendered string of Composition.resolve().\n\n"
                                  "Messages compare and hash by role and text, and pickle.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<MessageData>)},
    {Py_tp_repr, reinterpret_cast<void*>(unary<message_repr>)},
    {Py_tp_getset, message_getset},
    {Py_tp_methods, message_methods},
    {Py_tp_richcompare, reinterpret_cast<void*>(compare<MessageFields>)},
    {Py_tp_hash, reinterpret_cast<void*>(hash<MessageFields>)},
    {0, nullptr},
};

// Message objects are built only by resolve and by unpickling; Python cannot call the class.
PyType_Spec message_spec = {"quorlen.Message", static_cast<int>(sizeof(Instance<MessageData>)),
                            0, kClassFlags | Py_TPFLAGS_DISALLOW_INSTANTIATION, message_slots};

// ---- Composition state -----------------------------------------------------------------

struct Entry {
  std::optional<std::string> variant;  // none: the root body; existence checked at resolve
  jinja::Value value;                  // the validated variables, converted once
  Ref prompt;                          // the caller's Prompt, shared, kept alive
};

// The payload of a Composition; entries are only ever appended, in call order.
struct CompositionData {
  std::vector<Entry> entries;
  // Who is using the entries: 0 nobody, n > 0 that many readers, -1 one writer. Validation
  // during append runs the caller's Python code, which may call back into this composition.
  int access = 0;
};

// Holds a read or write mark on a composition for the rest of a call.
class Access {
 public:
  // A writer needs the counter at 0 and sets it to -1, so any reader or writer already active
  // makes the call fail.
  static Result<Access> exclusive(CompositionData& data) {
    if (data.access != 0) return refused();
    data.access = -1;
    return Access(data);
  }
  // Readers may nest, each adding one (for example 0 to 1 to 2), but none may start while a writer
  // holds -1.
  static Result<Access> shared(CompositionData& data) {
    if (data.access < 0) return refused();
    ++data.access;
    return Access(data);
  }
  // The moved-from Access gets a null pointer, so only the final owner releases the mark after it
  // passes through Result.
  Access(Access&& other) noexcept : data_(std::exchange(other.data_, nullptr)) {}
  Access(const Access&) = delete;
  Access& operator=(const Access&) = delete;
  Access& operator=(Access&&) = delete;
  ~Access() {
    if (!data_) return;
    // Releasing restores the counter: a writer's -1 goes back to 0, and a reader's count drops by
    // one, for example 2 to 1.
    data_->access = data_->access < 0 ? 0 : data_->access - 1;
  }

 private:
  // Private, so a mark exists only after exclusive or shared has updated the counter.
  explicit Access(CompositionData& data) : data_(&data) {}
  // Raises RuntimeError and returns the failure, so callers only need to propagate it.
  static std::unexpected<Raised> refused() {
    return raise(PyExc_RuntimeError,
                 "Composition is in use by a call that is still running (for example a "
                 "validator called back into it during append); re-entrant use is refused");
  }
  CompositionData* data_;
};

// The CompositionData held inside a Composition instance.
CompositionData& data_of(PyObject* self) { return payload<CompositionData>(self); }

const consumer::Prompt& prompt_of(const Entry& entry) {
  // Each entry's prompt was checked to be a Prompt when it was added, so its PromptData payload
  // holds the consumer prompt.
  return payload<PromptData>(entry.prompt.get()).prompt;
}

// Validates and converts one entry's variables and stores the entry; nothing is stored when
// either step fails. The prompt's bound validators are not consulted: `vars` is a model
// instance that its own class re-validates.
Result<void> append_entry(CompositionData& into, PyObject* prompt, PyObject* vars,
                          std::optional<std::string> variant) {
  // New references keep both objects alive while validation runs Python code; the prompt reference
  // is then moved into the stored entry.
  Ref held_prompt = Ref::borrow(prompt);
  Ref held_vars = Ref::borrow(vars);
  // Validation runs first and conversion second; a failure in either returns before push_back, so
  // the entries stay as they were.
  auto validated = validate_in_python(held_vars.get(), nullptr);
  if (!validated) return raised();
  auto value = to_kernel_value(validated->get());
  if (!value) return raised();
  into.entries.push_back(Entry{std::move(variant), std::move(*value), std::move(held_prompt)});
  return {};
}

// Copies a borrowed optional view into an owned string so the entry does not depend on the
// argument's storage; an absent value stays nullopt and a failed read stays a failure.
Result<std::optional<std::string>> owned(Result<std::optional<std::string_view>> text) {
  if (!text) return raised();
  if (!*text) return std::nullopt;
  return std::string(**text);
}

// ---- Composition methods ---------------------------------------------------------------

constexpr Signature<0> kCompositionSig{"Composition", {}};

PyObject* composition_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // Binding against the empty signature rejects any positional or keyword argument before the
  // instance is made.
  if (!bind(kCompositionSig, args, kwargs)) return nullptr;
  return make_instance(type, CompositionData{}).release();
}

constexpr Signature<3> kAppendSig{"append",
                                  {{{"prompt", kPositional, kRequired},
                                    {"vars", kPositional, kRequired},
                                    {"variant", kKeywordOnly, kOptional}}}};

PyObject* composition_append(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  auto bound = bind(kAppendSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  CompositionData& data = data_of(self);
  // The writer mark is taken before the prompt check and validation and held until return, so a
  // validator that calls back into this composition is refused.
  auto access = Access::exclusive(data);
  if (!access) return nullptr;
  PyTypeObject* type = prompt_type();
  if (!type) return nullptr;
  // The prompt must be exactly a Prompt; a subclass or any other object fails here.
  if (!detail::as_exact("append", "prompt", (*bound)[0], type)) return nullptr;
  // Copies the optional variant keyword into an owned string; whether that variant exists is left
  // to resolve.
  auto variant = owned(bound->opt_str(2));
  if (!variant) return nullptr;
  if (!append_entry(data, (*bound)[0], (*bound)[1], std::move(*variant))) return nullptr;
  Py_RETURN_NONE;
}

// One item of from_messages: a (prompt, vars) or (prompt, vars, variant) tuple.
Result<void> append_item(CompositionData& into, PyObject* item, PyTypeObject* prompt_type) {
  // PyTuple_Check also accepts tuple subclasses, unlike the exact-type check applied to the
  // prompt.
  if (!PyTuple_Check(item))
    return raise(PyExc_TypeError,
                 "composition entry must be a tuple of (prompt, vars) or (prompt, vars, "
                 "variant)");
  const Py_ssize_t size = PyTuple_Size(item);
  // Any other length, for example a 1-tuple or a 4-tuple, raises TypeError naming the size given.
  if (size != 2 && size != 3)
    return raise(PyExc_TypeError,
                 "composition entry must have 2 or 3 elements (prompt, vars[, variant]), got " +
                     std::to_string(size));
  PyObject* prompt = PyTuple_GetItem(item, 0);
  // Exact type check, so a Prompt subclass is rejected here as well.
  if (!Py_IS_TYPE(prompt, prompt_type))
    return raise(PyExc_TypeError, "composition entry first element must be a Prompt object");
  std::optional<std::string> variant;
  if (size == 3) {
    PyObject* given = PyTuple_GetItem(item, 2);
    // An explicit None third element means the same as a 2-tuple: the root body.
    if (given != Py_None) {
      if (!PyUnicode_Check(given))
        return raise(PyExc_TypeError,
                     "composition entry variant must be str or None, not " + type_name(given));
      auto text = utf8(given);
      if (!text) return raised();
      variant = std::string(*text);
    }
  }
  // The vars element is passed on unchecked; append_entry validates and converts it.
  return append_entry(into, prompt, PyTuple_GetItem(item, 1), std::move(variant));
}

constexpr Signature<1> kFromMessagesSig{"from_messages",
                                        {{{"entries", kPositional, kRequired}}}};

// The whole composition or nothing: entries are gathered out of Python's sight and become a
// Composition only once the iterator is exhausted.
PyObject* composition_from_messages(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  // Registered with METH_STATIC, so the first argument is unused and the call is made on the
  // class.
  auto bound = bind(kFromMessagesSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  PyTypeObject* prompt = prompt_type();
  PyTypeObject* type = composition_type();
  if (!prompt || !type) return nullptr;
  // Any iterable is accepted; a non-iterable fails here with Python's own TypeError.
  Ref iterator = Ref::steal(PyObject_GetIter((*bound)[0]));
  if (!iterator) return nullptr;
  // Entries collect in a local CompositionData that no Python object can reach, so an error drops
  // them all and validators cannot call back into it.
  CompositionData data;
  // PyIter_Next returns null both at the end and on error; the loop stops either way, and the
  // check below tells the two apart.
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    if (!append_item(data, item.get(), prompt)) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  // Only now does the gathered data move into a new Composition.
  return make_instance(type, std::move(data)).release();
}

// Renders every entry, then builds the messages: a failing entry leaves no partial list.
PyObject* composition_resolve(PyObject* self) {
  CompositionData& data = data_of(self);
  // A shared mark lets nested reads through but refuses resolve while an append is running.
  auto access = Access::shared(data);
  if (!access) return nullptr;
  std::vector<MessageData> rendered;
  // Rendered texts collect first; Message objects are built only after every entry has rendered.
  rendered.reserve(data.entries.size());
  for (const Entry& entry : data.entries) {
    const consumer::Prompt& prompt = prompt_of(entry);
    // The value is shared, not deep-copied, so the entry keeps it for the next resolve.
    auto result = core::render(prompt.definition(), entry.variant, entry.value, {},
                               interruptible_render());
    // A Python exception set during the render is passed on unchanged; only an engine error with
    // no pending exception is converted.
    if (!result && PyErr_Occurred()) return nullptr;
    if (!result) {
      // The kernel error becomes a consumer error and then the matching Python exception through
      // raise_consumer.
      raise_consumer(consumer::from_kernel(std::move(result.error())));
      return nullptr;
    }
    // The role text comes from the prompt's definition at resolve time, not from append.
    rendered.push_back(
        MessageData{std::string(record::to_string(prompt.role())), std::move(result->text)});
  }
  PyTypeObject* type = message_type();
  if (!type) return nullptr;
  // The list is sized up front and filled by index; PyList_SetItem steals each message's
  // reference.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(rendered.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < rendered.size(); ++i) {
    Ref message = make_instance(type, std::move(rendered[i]));
    // A failure drops the list Ref, freeing the messages already placed.
    if (!message) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), message.release());
  }
  return list.release();
}

Py_ssize_t composition_len(PyObject* self) {
  CompositionData& data = data_of(self);
  auto access = Access::shared(data);
  // A refused read returns -1 with RuntimeError set, the sq_length error convention.
  if (!access) return -1;
  return static_cast<Py_ssize_t>(data.entries.size());
}

PyObject* composition_repr(PyObject* self) {
  CompositionData& data = data_of(self);
  auto access = Access::shared(data);
  if (!access) return nullptr;
  // The repr lists the entry count, then each entry's prompt name quoted, in entry order.
  std::string out = "Composition(entries=" + std::to_string(data.entries.size()) + ", names=[";
  for (std::size_t i = 0; i < data.entries.size(); ++i) {
    if (i) out += ", ";
    append_quoted(out, prompt_of(data.entries[i]).name());
  }
  out += "])";
  return str(out).release();
}

// A composition holds validated entries whose values exist only as converted engine values,
// and shares its prompts with the caller; neither survives a pickle faithfully, so it refuses.
PyObject* composition_reduce(PyObject*) {
  // Installed as __reduce__, so pickling and the copy module's copy and deepcopy all fail with
  // this TypeError.
  raise(PyExc_TypeError,
        "cannot pickle or copy a Composition: pickle its prompts and variables and build "
        "the composition again where it is resolved");
  return nullptr;
}

int composition_traverse(PyObject* self, visitproc visit, void* arg) {
  // A heap type's instances are visited for their class, so the collector sees the instance's
  // reference to its type.
  Py_VISIT(Py_TYPE(self));
  // Only each entry's prompt reference is reported; the entries' engine values are not visited.
  for (const Entry& entry : data_of(self).entries) Py_VISIT(entry.prompt.get());
  return 0;
}

// Breaks reference cycles through a prompt's validators; the entries go as a whole.
int composition_clear(PyObject* self) {
  // Moving the entries out first leaves the composition empty before any entry is destroyed, so
  // code run by releasing a prompt sees no half-cleared vector.
  std::vector<Entry> dropped = std::move(data_of(self).entries);
  // A moved-from vector is valid but unspecified; clear() puts it in a known empty state.
  data_of(self).entries.clear();
  return 0;
}

PyMethodDef composition_methods[] = {
    {"append", fastcall_method<composition_append>(), METH_FASTCALL | METH_KEYWORDS,
     "append($self, prompt, vars, *, variant=None)\n--\n\n"
     "Validate `vars` (a Pydantic model instance, re-validated by its own class), convert it\n"
     "and add one entry for `prompt` at the end; return None. Nothing is stored when\n"
     "validation or conversion fails: PromptValidationError for rejected variables,\n"
     "LoadError for a value that cannot be converted, any other exception unchanged.\n"
     "`variant` (a str, None for the root body) is checked only by resolve(). Calling back\n"
     "into the same composition from a validator raises RuntimeError."},
    {"from_messages", fastcall_method<composition_from_messages>(),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_messages(entries)\n--\n\n"
     "Return a new Composition with one entry per item of the iterable `entries`, each a\n"
     "tuple (prompt, vars) or (prompt, vars, variant), validated as append() does. The call\n"
     "fails as a whole: the first bad item raises and no composition is returned."},
    {"resolve", noargs<composition_resolve>, METH_NOARGS,
     "resolve($self)\n--\n\n"
     "Render every entry in order, without a guard, and return a new list of Message.\n"
     "Variables are not validated again. The first failing entry raises PromptRenderError\n"
     "(render detail withheld) and no partial list is returned. The composition is\n"
     "unchanged and can be resolved any number of times."},
    {"__reduce__", noargs<composition_reduce>, METH_NOARGS,
     "__reduce__($self)\n--\n\nRaises TypeError: a Composition cannot be pickled or copied."},
    {nullptr, nullptr, 0, nullptr},
};

// Composition has a constructor that takes no arguments, plus traverse and clear slots for the
// prompts its entries hold.
PyType_Slot composition_slots[] = {
    {Py_tp_doc,
     const_cast<char*>(
         "Composition()\n--\n\n"
         "An explicit, ordered sequence of (Prompt, vars, variant?) entries that resolves to\n"
         "a list of Message in append order, for example a system prompt then a user prompt.\n\n"
         "Build it with append() one entry at a time (it returns None; there is no fluent\n"
         "chaining) or with Composition.from_messages(). Variables are validated when an\n"
         "entry is added, so a composition only ever holds entries that passed validation;\n"
         "entries are never removed or reordered. len() is the number of entries.")},
    {Py_tp_new, reinterpret_cast<void*>(construct<composition_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_gc<CompositionData>)},
    {Py_tp_traverse, reinterpret_cast<void*>(composition_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(composition_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(unary<composition_repr>)},
    {Py_tp_methods, composition_methods},
    {Py_sq_length, reinterpret_cast<void*>(length<composition_len>)},
    {0, nullptr},
};

// Unlike Message, Composition can be instantiated, and HAVE_GC makes its instances tracked by the
// cycle collector.
PyType_Spec composition_spec = {"quorlen.Composition",
                                static_cast<int>(sizeof(Instance<CompositionData>)), 0,
                                kClassFlags | Py_TPFLAGS_HAVE_GC, composition_slots};

}  // namespace

// Message, not Composition, gets a ValueClass here, matching Composition's refusal to pickle.
const ValueClass kMessageValue{message_type, restore<MessageFields>};

PyTypeObject* composition_type() {
  static PyObject* type = nullptr;  // one class for the life of the process
  return once(type, [] { return PyType_FromSpec(&composition_spec); });
}

PyTypeObject* message_type() {
  static PyObject* type = nullptr;
  return once(type, [] { return PyType_FromSpec(&message_spec); });
}

}  // namespace quorlen::py
