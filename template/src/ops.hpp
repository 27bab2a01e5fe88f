// Arithmetic, concatenation, comparison and containment between two defined values.
#pragma once

#include <expected>

#include "ast.hpp"
#include "value.hpp"

namespace jinja {

[[nodiscard]] std::expected<Value, Error> binary_op(Op op, const Value& a, const Value& b, const State& state);
[[nodiscard]] std::expected<Value, Error> negate(const Value& v);

}  // namespace jinja
