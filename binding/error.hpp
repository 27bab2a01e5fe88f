// The module's exceptions, the FieldError row class, and the translation of consumer errors
// into raised exceptions carrying their rows in `.errors`.
#pragma once

#include <Python.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "py/ref.hpp"

#include "quorlen/consumer/error.hpp"

namespace quorlen::py {

// The binding holds the consumer's own row: FieldError instances wrap it unchanged.
using consumer::FieldError;

// Each created once per process, the base first; null with an exception set on failure.
PyTypeObject* field_error_type();
PyObject* quorlen_error_type();
PyObject* validation_error_type();
PyObject* render_error_type();
PyObject* load_error_type();
PyObject* prompt_load_error_type();

// "{head} ({n} error(s))" then "; {field}: {message} [{code}]" per row, nothing left out.
std::string summarize(std::string_view head, std::span<const FieldError> rows);

// The exception instance to raise for `error`, or, should building it fail, the exception
// describing that failure.
Ref consumer_error_to_pyerr(consumer::ConsumerError error);

// Sets `exception` (from consumer_error_to_pyerr) as the pending exception.
std::unexpected<Raised> raise_error(Ref exception);
inline std::unexpected<Raised> raise_consumer(consumer::ConsumerError error) {
  return raise_error(consumer_error_to_pyerr(std::move(error)));
}
inline std::unexpected<Raised> raise_load(std::string text) {
  return raise_consumer(consumer::ConsumerError::load(std::move(text)));
}
// The row {field, "validation", message}, and a PromptValidationError holding it alone.
inline FieldError validation_row(std::string field, std::string message) {
  return FieldError{std::move(field), std::string(consumer::codes::kValidation),
                    std::move(message)};
}
inline std::unexpected<Raised> raise_validation(std::string field, std::string message) {
  return raise_consumer(
      consumer::ConsumerError::validation({validation_row(std::move(field), std::move(message))}));
}

// Adds FieldError, the five exceptions and make_prompt_load_error, in that order.
Result<void> register_errors(PyObject* module);

}  // namespace quorlen::py
