// The engine's own objects: the loop object, namespaces and global functions as values.
#pragma once

#include <cstdint>
#include <optional>
#include <typeinfo>
#include <string_view>
#include <vector>

#include "ast.hpp"
#include "builtins/registry.hpp"
#include "value.hpp"

namespace jinja {

// The `loop` of a for loop. One object serves every iteration of one loop run; the evaluator
// advances `index0` before each iteration.
class LoopObject final : public Object {
 public:
  LoopObject(const Stmt& stmt, std::vector<Value> items, std::uint32_t depth)
      : stmt_(stmt), items_(std::move(items)), depth_(depth) {}

  const std::vector<Value>& items() const { return items_; }
  // What `changed` last kept.
  const Value& kept() const { return last_changed_; }

  std::string_view type_name() const override { return "loop"; }
  void print(std::string& out, PrintLimit& limit) const override;
  Value get_attr(std::string_view name) const override;
  // The attributes that are numbers (index, length, depth and the like); none for the others.
  std::optional<std::int64_t> number(std::string_view name) const;
  [[nodiscard]] std::expected<Value, Error> call(State& state, Args& args) const override;
  [[nodiscard]] std::expected<Value, Error> call_method(State& state, std::string_view name,
                                          Args& args) const override;

  mutable std::size_t index0 = 0;

 private:
  const Stmt& stmt_;
  // Owned: a template may keep the loop object (in a namespace) beyond the loop's run.
  std::vector<Value> items_;
  std::uint32_t depth_;              // 1 for the outermost run
  mutable Value last_changed_;
  mutable bool changed_seen_ = false;
};

// The loop object `v` holds, or null.
inline const LoopObject* as_loop(const Value& v) {
  const Object* o = as_object(v);
  return o && typeid(*o) == typeid(LoopObject) ? static_cast<const LoopObject*>(o) : nullptr;
}

// `namespace()`: a map whose attributes templates may assign.
class NamespaceObject final : public Object {
 public:
  explicit NamespaceObject(Value::Entries entries) : entries_(std::move(entries)) {}
  std::string_view type_name() const override { return "namespace"; }
  void print(std::string& out, PrintLimit& limit) const override;
  Value get_attr(std::string_view name) const override;
  [[nodiscard]] std::expected<void, Error> set_attr(std::string_view name, Value value) const override;
  std::optional<Value::EntryView> entries() const override { return Value::EntryView(entries_); }
  bool holds_taint() const override;

 private:
  mutable Value::Entries entries_;  // sorted by key
};

// A global function used as a value (`{{ range }}`, `{% set r = range %}`).
class FunctionObject final : public Object {
 public:
  FunctionObject(std::string_view name, BuiltinGlobal fn) : name_(name), fn_(fn) {}
  std::string_view type_name() const override { return "function"; }
  void print(std::string& out, PrintLimit& limit) const override;
  [[nodiscard]] std::expected<Value, Error> call(State& state, Args& args) const override;

 private:
  std::string_view name_;
  BuiltinGlobal fn_;
};

// Escapes text for HTML the way `escape` and autoescape blocks do.
void append_html_escaped(std::string& out, std::string_view text);
// The size of that text once escaped, so that an over-long result is refused before it is built.
std::size_t html_escaped_size(std::string_view text);

}  // namespace jinja
