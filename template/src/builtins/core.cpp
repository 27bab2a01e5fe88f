// The builtins that belong to no filter, test or method group: safe, escape, string and the
// defined/undefined tests. Everything else lives once, in its group.
#include "builtins/registry.hpp"
#include "objects.hpp"

namespace jinja {

namespace {

using Result = std::expected<Value, Error>;

// Rejects extra arguments and undefined input. An already safe value is returned unchanged. Any
// other value's printed form becomes a string marked safe.
[[nodiscard]] Result safe(State& state, const Value& self, Args& args) {
  if (auto d = args.done(); !d) return std::unexpected(d.error());
  if (auto r = state.require_defined(self); !r) return std::unexpected(r.error());
  if (self.is_safe()) return self;
  auto text = state.print(self);
  if (!text) return std::unexpected(text.error());
  return Value::from_string(std::move(*text), true);
}

// Strings are escaped as they are, and other kinds are printed first. The escaped size is checked
// against the state's limit before anything is built. A safe input is returned unchanged, so
// escaping twice escapes only once.
[[nodiscard]] Result escape(State& state, const Value& self, Args& args) {
  if (auto d = args.done(); !d) return std::unexpected(d.error());
  if (auto r = state.require_defined(self); !r) return std::unexpected(r.error());
  if (self.is_safe()) return self;
  std::string printed;
  if (self.kind() != Value::Kind::String) {
    auto text = state.print(self);
    if (!text) return std::unexpected(text.error());
    printed = std::move(*text);
  }
  std::string_view text = self.kind() == Value::Kind::String ? self.as_string() : printed;
  if (auto r = state.check_string_size(html_escaped_size(text)); !r) {
    return std::unexpected(r.error());
  }
  std::string out;
  append_html_escaped(out, text);
  return Value::from_string(std::move(out), true);
}

// A string passes through unchanged, keeping its safe mark if it has one. Any other value's
// printed form becomes a string that is not marked safe.
[[nodiscard]] Result string(State& state, const Value& self, Args& args) {
  if (auto d = args.done(); !d) return std::unexpected(d.error());
  if (auto r = state.require_defined(self); !r) return std::unexpected(r.error());
  if (self.kind() == Value::Kind::String) return self;
  auto text = state.print(self);
  if (!text) return std::unexpected(text.error());
  return Value::from_string(std::move(*text));
}

// Unlike the filters above, this test accepts undefined input and only rejects arguments;
// undefined below mirrors it.
[[nodiscard]] std::expected<bool, Error> defined(State&, const Value& self, Args& args) {
  if (auto d = args.done(); !d) return std::unexpected(d.error());
  return !self.is_undefined();
}

[[nodiscard]] std::expected<bool, Error> undefined(State&, const Value& self, Args& args) {
  if (auto d = args.done(); !d) return std::unexpected(d.error());
  return self.is_undefined();
}

}  // namespace

// "e" is registered as a second name for the same escape function.
void register_core(Registry& registry) {
  registry.add_filter("safe", safe);
  registry.add_filter("escape", escape);
  registry.add_filter("e", escape);
  registry.add_filter("string", string);
  registry.add_test("defined", defined);
  registry.add_test("undefined", undefined);
}

}  // namespace jinja
