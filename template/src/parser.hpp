// Compiles template source into an Ast.
#pragma once

#include <jinja/jinja.hpp>

#include <expected>
#include <string_view>

#include "ast.hpp"
#include "stack.hpp"

namespace jinja {

class Registry;

// `source` must outlive the Ast: its names and text are spans of it. Errors carry a line but
// no template name.
[[nodiscard]] std::expected<Ast, Error> parse_template(std::string_view source);
// The same with the room of this thread's stack already measured, and each filter and test
// bound to its builtin in `registry` when one is given.
[[nodiscard]] std::expected<Ast, Error> parse_template(std::string_view source,
                                                       const StackRoom& stack,
                                                       const Registry* registry = nullptr);

// The same into `ast`, an empty tree (the template's own, so that the tree is moved once);
// on an error `ast` is left empty.
[[nodiscard]] std::expected<void, Error> parse_template_into(Ast& ast, std::string_view source,
                                                             const StackRoom& stack,
                                                             const Registry* registry);

// The 1-based line of a source offset.
std::uint32_t line_of(std::string_view source, std::uint32_t offset);

}  // namespace jinja
