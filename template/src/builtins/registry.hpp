// How a filter, test, global function or method is written and registered.
//
// Adding a builtin:
//   1. Write a function of the matching signature, e.g. for a filter
//        std::expected<Value, Error> replace(State& state, const Value& self, Args& args) {
//          auto bound = args.bind(required("old"), required("new"), optional("count"));
//          if (!bound) return std::unexpected(bound.error());
//          auto& [from, to, count] = *bound;
//          ...
//        }
//      args.bind declares the whole parameter list at once: required (missing -> "missing
//      argument"), optional (undefined when absent), keyword_only; a parameter with no name
//      is positional only. It ends with the done() check, which fails with "too many
//      arguments" when an argument was given but never taken. A built-in without parameters
//      calls args.done() alone. One whose positionals run on takes them by hand instead:
//      args.get(index, "name") / args.require(index, "name") / args.keyword("name"), then
//      args.rest(from) for the run, args.keywords() for free keywords, and args.done() last.
//   2. Fail with fail(ErrorKind::InvalidOperation, "detail") (error_util.hpp); the evaluator
//      adds the template name and line. Details never quote a bound value.
//   3. Bound any string or sequence you build: state.check_string_size(n) /
//      state.check_seq_size(n) before building it.
//   4. Register it in the group's register_* function below (the group's file is
//      builtins/filters_*.cpp, tests_*.cpp, methods*.cpp). A later registration of the same
//      name replaces an earlier one; the core set is registered first.
// Undefined operands: a filter or test receives undefined values unchanged; whatever
// prints, iterates or tests the truth of one must fail with ErrorKind::UndefinedError and no
// detail (state.require_defined(v) does exactly that).
#pragma once

#include <jinja/jinja.hpp>

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error_util.hpp"
#include "state.hpp"
#include "value.hpp"

namespace jinja {

using Kwarg = std::pair<std::string_view, Value>;

// One parameter of a built-in, as declared to Args::bind.
struct Param {
  enum class Kind : std::uint8_t { Required, Optional, KeywordOnly };
  std::string_view name;  // empty: positional only
  Kind kind;
};

constexpr Param required(std::string_view name = {}) { return {name, Param::Kind::Required}; }
constexpr Param optional(std::string_view name = {}) { return {name, Param::Kind::Optional}; }
constexpr Param keyword_only(std::string_view name) { return {name, Param::Kind::KeywordOnly}; }

// The arguments of one call: positionals, then keywords, with bookkeeping of what was taken.
class Args {
 public:
  Args(std::span<const Value> positional, std::span<const Kwarg> keywords)
      : positional_(positional), keywords_(keywords) {}

  // The positional at `index`, else the keyword `name` (empty name: positional only); undefined
  // when neither was given.
  Value get(std::size_t index, std::string_view name = {});
  [[nodiscard]] std::expected<Value, Error> require(std::size_t index, std::string_view name = {});
  // A keyword-only argument; undefined when absent.
  Value keyword(std::string_view name);
  // The positionals from `from` on, all taken.
  std::span<const Value> rest(std::size_t from);
  // Every keyword, all taken.
  std::span<const Kwarg> keywords();
  std::size_t positional_count() const { return positional_.size(); }
  // Whether any argument shows tainted content (see holds_taint).
  bool holds_taint() const;
  // Fails with "too many arguments" when a positional or keyword was never taken.
  [[nodiscard]] std::expected<void, Error> done() const;
  // Whether the argument at `index` or the keyword `name` was passed at all (even undefined).
  // Unlike get(), it takes nothing: a keyword that also names a given positional stays
  // surplus for done() to report.
  bool given(std::size_t index, std::string_view name) const;

  // Takes every argument of `params` in order (required and optional ones by position, then
  // by name; keyword-only ones by name), then checks done(). The values come back in the
  // order of `params`; a missing required argument is reported before any surplus one.
  // A built-in without parameters calls done() instead. Always inlined, so that each
  // declaration folds into the calls a built-in would make by hand (about 30 instructions
  // more a call: the array is moved into the result).
  template <std::same_as<Param>... P>
    requires(sizeof...(P) > 0)
  [[nodiscard, gnu::always_inline]] std::expected<std::array<Value, sizeof...(P)>, Error> bind(
      const P&... params) {
    std::size_t position = 0;  // index among the positional parameters
    bool missing = false;
    // A braced list runs left to right: the arguments are taken in the declared order. A
    // missing one is remembered and the rest still taken; that changes nothing but the
    // bookkeeping, as the call fails with "missing argument" before the surplus check.
    std::array<Value, sizeof...(P)> values{take(params, position, missing)...};
    if (missing) return fail(ErrorKind::MissingArgument);
    if (auto d = done(); !d) return std::unexpected(std::move(d.error()));
    return values;
  }

 private:
  // One parameter of bind(); sets `missing` when it is required and was not given.
  [[gnu::always_inline]] Value take(const Param& param, std::size_t& position, bool& missing) {
    switch (param.kind) {
      case Param::Kind::Required: {
        const std::size_t index = position++;
        Value v = get(index, param.name);
        if (v.is_undefined() && !given(index, param.name)) missing = true;
        return v;
      }
      case Param::Kind::Optional:
        return get(position++, param.name);
      case Param::Kind::KeywordOnly:
        return keyword(param.name);
    }
    return {};
  }
  std::span<const Value> positional_;
  std::span<const Kwarg> keywords_;
  std::size_t positional_taken_ = 0;
  std::uint64_t keywords_taken_ = 0;  // bit i: keyword i taken (keywords beyond 64: all taken)
  bool all_keywords_taken_ = false;
};

// BuiltinFilter and BuiltinTest are declared with the syntax tree (ast.hpp), which holds them.
using BuiltinGlobal = std::expected<Value, Error> (*)(State& state, Args& args);
using BuiltinMethod = BuiltinFilter;  // `self` is the receiver

// Which values a method applies to.
enum class MethodReceiver : std::uint8_t { String, Map, Seq };

// Builtins of one kind by name: an open-addressed hash table over the entries, so that a
// lookup hashes the name once and compares it with (nearly always) one entry, instead of a
// binary search comparing it with six or seven. Names are added once, when the standard set is
// built; later it is only read.
template <class Fn>
class NameTable {
 public:
  // A later `put` of the same name replaces the function.
  void put(std::string_view name, Fn fn);
  Fn find(std::string_view name) const;  // null when unknown
  std::vector<std::string> sorted_names() const;

 private:
  static std::uint32_t hash(std::string_view name);
  // The slot holding `name`, or the empty slot where it would go.
  std::size_t slot_of(std::string_view name) const;
  void grow();

  std::vector<std::pair<std::string_view, Fn>> entries_;
  // Index + 1 into entries_, 0 for an empty slot; the size is a power of two, at least four
  // times the entries, so that a probe seldom meets another name.
  std::vector<std::uint16_t> slots_;
  std::size_t longest_ = 0;  // no longer name can be found: skips hashing it
};

class Registry {
 public:
  void add_filter(std::string_view name, BuiltinFilter fn);
  void add_test(std::string_view name, BuiltinTest fn);
  void add_global(std::string_view name, BuiltinGlobal fn);
  void add_method(MethodReceiver receiver, std::string_view name, BuiltinMethod fn);

  BuiltinFilter filter(std::string_view name) const;  // null when unknown
  BuiltinTest test(std::string_view name) const;
  BuiltinGlobal global(std::string_view name) const;
  BuiltinMethod method(MethodReceiver receiver, std::string_view name) const;
  std::vector<std::string> global_names() const;

  // The standard set, built once and shared read-only by every environment.
  static const Registry& standard();

 private:
  NameTable<BuiltinFilter> filters_;
  NameTable<BuiltinTest> tests_;
  NameTable<BuiltinGlobal> globals_;
  NameTable<BuiltinMethod> methods_[3];
};

// Registration groups, run in this order by Registry::standard().
void register_core(Registry& registry);     // builtins/core.cpp: safe, escape, string, defined
void register_globals(Registry& registry);  // builtins/globals.cpp: range, dict, debug, namespace
void register_filters(Registry& registry);  // builtins/filters_*.cpp
void register_tests(Registry& registry);    // builtins/tests_*.cpp
void register_methods(Registry& registry);  // builtins/methods*.cpp

}  // namespace jinja
