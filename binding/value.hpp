// Value semantics for the module's small immutable classes (FieldError, RenderResult,
// GuardConfig, Message, Finding, CheckReport): == and hash() compare their fields,
// copy.copy and copy.deepcopy return the object itself (it can never change), and pickle
// stores the class with a tuple of its fields, which the module's private `_restore` checks
// and turns back into an instance. Nothing but `_restore` can make an instance of a class
// that Python may not call, and it accepts only fields of the right types.
//
// A class describes its payload with a traits struct:
//
//   struct MessageFields {
//     using Type = MessageData;                  // the instance payload
//     static PyTypeObject* type();               // its class
//     static constexpr auto members = std::tuple{&MessageData::role, &MessageData::text};
//   };
//
// and lists, in its PyMethodDef table, reduce_method<MessageFields>(), kCopyMethod and
// kDeepCopyMethod, and, in its slots, compare<MessageFields> and hash<MessageFields>. Each
// member's type needs a FieldCodec; text, optional text and bool come with this header.
#pragma once

#include <Python.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "py/call.hpp"
#include "py/cat.hpp"
#include "py/object.hpp"
#include "py/ref.hpp"

namespace quorlen::py {

// The class's __name__, for messages.
std::string type_name_of(PyTypeObject* type);

// ---- one field <-> one Python object ----------------------------------------------------

// to_python makes the field's Python value; from_python reads it back, or returns an empty
// optional when the object has the wrong type (no exception set).
template <class U>
struct FieldCodec;

template <>
struct FieldCodec<std::string> {
  static constexpr std::string_view kExpected = "str";
  static Ref to_python(const std::string& text) { return str(text); }
  static Result<std::optional<std::string>> from_python(PyObject* o) {
    if (!PyUnicode_CheckExact(o)) return std::nullopt;
    auto text = utf8(o);
    if (!text) return raised();
    return std::string(*text);
  }
};

template <>
struct FieldCodec<std::optional<std::string>> {
  static constexpr std::string_view kExpected = "str or None";
  static Ref to_python(const std::optional<std::string>& text) {
    return text ? str(*text) : Ref::borrow(Py_None);
  }
  static Result<std::optional<std::optional<std::string>>> from_python(PyObject* o) {
    if (o == Py_None) return std::optional<std::optional<std::string>>(std::in_place);
    auto text = FieldCodec<std::string>::from_python(o);
    if (!text) return raised();
    if (!*text) return std::nullopt;
    return std::optional<std::optional<std::string>>(std::move(**text));
  }
};

template <>
struct FieldCodec<bool> {
  static constexpr std::string_view kExpected = "bool";
  static Ref to_python(bool flag) { return Ref::borrow(flag ? Py_True : Py_False); }
  static Result<std::optional<bool>> from_python(PyObject* o) {
    if (o == Py_True) return true;
    if (o == Py_False) return false;
    return std::nullopt;
  }
};

// ---- the whole payload <-> a tuple of its fields ----------------------------------------

template <class Traits>
inline constexpr std::size_t kFieldCount =
    std::tuple_size_v<std::remove_const_t<decltype(Traits::members)>>;

// A new tuple holding the objects `parts` (null with an exception set if any is null).
template <class... Parts>
Ref tuple_of(Parts... parts) {
  if ((!parts || ...)) return Ref();
  return Ref::steal(PyTuple_Pack(sizeof...(Parts), parts.get()...));
}

template <class Traits>
Ref state_of(const typename Traits::Type& value) {
  return std::apply(
      [&](auto... member) {
        return tuple_of(
            FieldCodec<std::remove_cvref_t<decltype(value.*member)>>::to_python(value.*member)...);
      },
      Traits::members);
}

template <class Traits>
bool same_fields(const typename Traits::Type& a, const typename Traits::Type& b) {
  return std::apply([&](auto... member) { return ((a.*member == b.*member) && ...); },
                    Traits::members);
}

// Reads field `index` of `state` into `slot`; a wrong type is a TypeError naming the class.
template <class U>
Result<void> read_field(U& slot, PyObject* state, std::size_t index, PyTypeObject* type) {
  PyObject* item = PyTuple_GetItem(state, static_cast<Py_ssize_t>(index));
  if (!item) return raised();
  auto read = FieldCodec<U>::from_python(item);
  if (!read) return raised();
  if (!*read)
    return raise(PyExc_TypeError, cat("cannot restore ", type_name_of(type), ": field ", index,
                                      " must be ", FieldCodec<U>::kExpected, ", not ",
                                      type_name(item)));
  slot = std::move(**read);
  return {};
}

// A new instance from the tuple that __reduce__ stored.
template <class Traits>
Result<Ref> restore(PyObject* state) {
  PyTypeObject* type = Traits::type();
  if (!type) return raised();
  constexpr std::size_t n = kFieldCount<Traits>;
  if (!PyTuple_CheckExact(state) || PyTuple_Size(state) != static_cast<Py_ssize_t>(n))
    return raise(PyExc_TypeError, cat("cannot restore ", type_name_of(type),
                                      ": its state must be a tuple of ", n, " fields"));
  typename Traits::Type value{};
  Result<void> ok;
  std::apply(
      [&](auto... member) {
        std::size_t index = 0;
        ((ok = ok ? read_field(value.*member, state, index++, type) : ok), ...);
      },
      Traits::members);
  if (!ok) return raised();
  Ref self = make_instance(type, std::move(value));
  if (!self) return raised();
  return self;
}

// ---- the Python-visible operations ------------------------------------------------------

// The module's private `_restore(cls, state)`, one object for the life of the process, so
// that pickle finds it again as the module attribute quorlen._restore.
PyObject* restore_function();

// What `_restore` can rebuild: each class with its restore<Traits> (defined with the module).
struct ValueClass {
  PyTypeObject* (*type)();
  Result<Ref> (*restore)(PyObject* state);
};
std::span<const ValueClass> value_classes();
// Each defined beside its class as {its type, restore<its traits>}.
extern const ValueClass kFieldErrorValue, kRenderResultValue, kGuardConfigValue, kFindingValue,
    kCheckReportValue, kMessageValue;

template <class Traits>
PyObject* reduce(PyObject* self) {
  PyObject* restore_fn = restore_function();
  if (!restore_fn) return nullptr;
  Ref state = state_of<Traits>(payload<typename Traits::Type>(self));
  Ref args = tuple_of(Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(self))), state);
  return tuple_of(Ref::borrow(restore_fn), args).release();
}

template <class Traits>
PyObject* compare(PyObject* self, PyObject* other, int op) noexcept {
  if ((op != Py_EQ && op != Py_NE) || Py_TYPE(other) != Py_TYPE(self))
    Py_RETURN_NOTIMPLEMENTED;
  const bool equal = same_fields<Traits>(payload<typename Traits::Type>(self),
                                         payload<typename Traits::Type>(other));
  return PyBool_FromLong((op == Py_EQ) == equal);
}

// The hash of the fields' tuple, so equal instances hash alike.
template <class Traits>
Py_hash_t hash(PyObject* self) noexcept {
  return guarded(
      [&]() -> Py_hash_t {
        Ref state = state_of<Traits>(payload<typename Traits::Type>(self));
        return state ? PyObject_Hash(state.get()) : -1;
      },
      Py_hash_t{-1});
}

// __copy__ and __deepcopy__ of an object that never changes: the object itself.
PyObject* itself(PyObject* self, PyObject* unused);

template <class Traits>
constexpr PyMethodDef reduce_method() {
  return {"__reduce__", noargs<reduce<Traits>>, METH_NOARGS,
          "__reduce__($self)\n--\n\nPickle support: the class and a tuple of its fields."};
}
inline constexpr PyMethodDef kCopyMethod = {
    "__copy__", itself, METH_NOARGS,
    "__copy__($self)\n--\n\nThe object itself: it never changes."};
inline constexpr PyMethodDef kDeepCopyMethod = {
    "__deepcopy__", itself, METH_O,
    "__deepcopy__($self, memo, /)\n--\n\nThe object itself: it never changes."};

}  // namespace quorlen::py
