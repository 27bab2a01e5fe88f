// The tests (`x is name`). Most answer false for an undefined value instead of failing, so
// that `x is number` and the like can guard a template.
#include <utf8proc.h>

#include <cmath>

#include "builtins/support.hpp"
#include "objects.hpp"
#include "ops.hpp"

namespace jinja {

namespace {

using builtins::Check;
using builtins::pass;

// unary wraps a plain predicate as a test that takes no arguments: any argument fails through
// args.done() before the predicate runs. It never calls require_defined, so for the predicates
// that compare kinds an undefined value simply answers false.
template <bool (*Pred)(const Value&)>
[[nodiscard]] Check unary(State&, const Value& self, Args& args) {
  if (auto d = args.done(); !d) return pass(d.error());
  return Pred(self);
}

bool is_bool(const Value& v) { return v.kind() == Value::Kind::Bool; }
bool is_none(const Value& v) { return v.kind() == Value::Kind::None; }
// true and false demand the Bool kind, so the integer 1 is neither `true` nor `false`.
bool is_true(const Value& v) { return is_bool(v) && v.as_bool(); }
bool is_false(const Value& v) { return is_bool(v) && !v.as_bool(); }
bool is_safe(const Value& v) { return v.is_safe(); }
bool is_string(const Value& v) { return v.kind() == Value::Kind::String; }
bool is_int(const Value& v) { return is_integer(v); }
bool is_float(const Value& v) { return v.kind() == Value::Kind::Float; }
// `number` also accepts booleans; divisibleby uses this same check for both of its operands.
bool is_numeric(const Value& v) { return is_number(v) || is_bool(v); }
bool is_mapping(const Value& v) {
  if (v.kind() == Value::Kind::Map) return true;
  const Object* o = as_object(v);
  // An object counts as a mapping when it exposes entries or when its type name is "loop".
  return o && (o->entries() || o->type_name() == "loop");
}

// Parity of an integral number; non-integral values have none.
template <int Remainder>
bool parity(const Value& v) {
  // A Bool counts as 1 or 0, and Int and UInt test their low bit. A Float must be finite and
  // whole; fmod keeps the sign, so -3.0 gives -1.0 and fabs turns that into 1, which makes it odd.
  // Every other kind answers false for both odd and even.
  switch (v.kind()) {
    case Value::Kind::Bool: return (v.as_bool() ? 1 : 0) == Remainder;
    case Value::Kind::Int: return static_cast<int>(v.as_int() & 1) == Remainder;
    case Value::Kind::UInt: return static_cast<int>(v.as_uint() & 1) == Remainder;
    case Value::Kind::Float: {
      double d = v.as_float();
      return std::isfinite(d) && std::trunc(d) == d && std::fabs(std::fmod(d, 2.0)) == Remainder;
    }
    default: return false;
  }
}

// Python's str.islower / str.isupper: some cased character, and none of the other case.
template <bool Lower>
bool cased(const Value& v) {
  // A non-string is neither lower nor upper.
  if (!is_string(v)) return false;
  std::string_view s = v.as_string();
  bool any = false;
  for (std::size_t i = 0; i < s.size();) {
    utf8proc_int32_t cp;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    // A byte that utf8proc cannot decode is skipped one at a time, so malformed text neither fails
    // nor counts as cased.
    if (n <= 0) {
      ++i;
      continue;
    }
    i += static_cast<std::size_t>(n);
    auto cat = utf8proc_category(cp);
    // A titlecase letter rejects both tests, and the other case rejects at once. Characters
    // without case, such as digits and spaces, are ignored. "ab 1" is lower, while "123" is
    // neither because `any` stays false.
    if (cat == UTF8PROC_CATEGORY_LT) return false;
    if (cat == UTF8PROC_CATEGORY_LL) {
      if (!Lower) return false;
      any = true;
    } else if (cat == UTF8PROC_CATEGORY_LU) {
      if (Lower) return false;
      any = true;
    }
  }
  return any;
}

// Unlike the unary tests, this one fails on an undefined value. Only the Seq kind passes, so
// strings and maps are not sequences here.
[[nodiscard]] Check sequence(State& state, const Value& self, Args& args) {
  if (auto d = args.done(); !d) return pass(d.error());
  if (auto r = state.require_defined(self); !r) return pass(r.error());
  return self.kind() == Value::Kind::Seq;
}

[[nodiscard]] Check iterable(State& state, const Value& self, Args& args) {
  if (auto d = args.done(); !d) return pass(d.error());
  if (auto r = state.require_defined(self); !r) return pass(r.error());
  // None, strings, sequences and maps are iterable; any other kind is iterable only if is_mapping
  // accepts it.
  switch (self.kind()) {
    case Value::Kind::None:
    case Value::Kind::String:
    case Value::Kind::Seq:
    case Value::Kind::Map: return true;
    default: return is_mapping(self);
  }
}

// Either operand being non-numeric answers false before the zero check, so "x" divisibleby 0 is
// false, not an error.
[[nodiscard]] Check divisibleby(State&, const Value& self, Args& args) {
  auto bound = args.bind(required("num"));
  if (!bound) return pass(bound.error());
  auto& [num] = *bound;
  if (!is_numeric(self) || !is_numeric(num)) return false;
  // With no float on either side, both operands are widened to 128 bits. That lets a large UInt
  // and a negative Int mix without wrapping, and INT64_MIN % -1 cannot overflow. A Bool is taken
  // as 1 or 0.
  if (!is_float(self) && !is_float(num)) {
    __extension__ typedef __int128 Int128;
    auto wide = [](const Value& v) -> Int128 {
      return v.kind() == Value::Kind::UInt ? Int128(v.as_uint())
             : is_bool(v)                  ? Int128(v.as_bool() ? 1 : 0)
                                           : Int128(v.as_int());
    };
    Int128 b = wide(num);
    if (b == 0) return fail(ErrorKind::InvalidOperation, "cannot divide by zero");
    return wide(self) % b == 0;
  }
  // With any float, the check uses fmod on doubles: 7.5 divisibleby 2.5 has fmod 0 and is true.
  double b = to_double(num);
  if (b == 0) return fail(ErrorKind::InvalidOperation, "cannot divide by zero");
  return std::fmod(to_double(self), b) == 0;
}

// Start chooses the argument name and the direction. Both the value and the affix must be defined,
// and an affix that is not a string answers false.
template <bool Start>
[[nodiscard]] Check affix(State& state, const Value& self, Args& args) {
  auto bound = args.bind(required(Start ? "prefix" : "suffix"));
  if (!bound) return pass(bound.error());
  auto& [affix] = *bound;
  if (auto r = state.require_defined(self); !r) return pass(r.error());
  if (auto r = state.require_defined(affix); !r) return pass(r.error());
  if (!is_string(affix)) return false;
  // A list or a map is printed first: work beyond what apply_test charged for the value.
  auto text = state.print(self);
  if (!text) return pass(text.error());
  std::string_view a = affix.as_string();
  return Start ? std::string_view(*text).starts_with(a) : std::string_view(*text).ends_with(a);
}

[[nodiscard]] Check sameas(State& state, const Value& self, Args& args) {
  auto bound = args.bind(required("other"));
  if (!bound) return pass(bound.error());
  auto& [b] = *bound;
  // Values of different kinds are never the same. Sequences and maps are compared by shared
  // payload rather than by contents, objects by address, and any two undefined values match. Every
  // other kind goes through state.equal, which charges the work of comparing.
  if (self.kind() != b.kind()) return false;
  switch (self.kind()) {
    case Value::Kind::Seq:
    case Value::Kind::Map: return ValueAccess::same_payload(self, b);
    case Value::Kind::Object: return as_object(self) == as_object(b);
    case Value::Kind::Undefined: return true;
    default: {
      auto same = state.equal(self, b);
      if (!same) return pass(same.error());
      return *same;
    }
  }
}

enum class Cmp { Eq, Ne, Lt, Le, Gt, Ge };

// Eq and Ne use state.equal. The orderings use state.compare and compare its strong_ordering
// against zero, so an error from comparing the operands is passed on instead of answering false.
template <Cmp C>
[[nodiscard]] Check compare(State& state, const Value& self, Args& args) {
  auto bound = args.bind(required("other"));
  if (!bound) return pass(bound.error());
  auto& [other] = *bound;
  if (C == Cmp::Eq || C == Cmp::Ne) {
    auto same = state.equal(self, other);
    if (!same) return pass(same.error());
    return *same == (C == Cmp::Eq);
  }
  auto c = state.compare(self, other);
  if (!c) return pass(c.error());
  switch (C) {
    case Cmp::Lt: return *c < 0;
    case Cmp::Le: return *c <= 0;
    case Cmp::Gt: return *c > 0;
    default: return *c >= 0;
  }
}

// The container must be defined, but an undefined value looked for simply answers false.
[[nodiscard]] Check in(State& state, const Value& self, Args& args) {
  auto bound = args.bind(required("seq"));
  if (!bound) return pass(bound.error());
  auto& [seq] = *bound;
  if (auto r = state.require_defined(seq); !r) return pass(r.error());
  if (self.is_undefined()) return false;
  switch (seq.kind()) {
    case Value::Kind::String:
      // The text searched is an argument: apply_test charged only the value looked for.
      if (auto r = state.charge(seq.as_string().size()); !r) return pass(r.error());
      // Inside a string, only a string can be found: `1 is in "123"` is false.
      return is_string(self) && find_text(seq.as_string(), self.as_string()) != std::string_view::npos;
    default: {
      // Containers other than sequences and mappings answer false rather than letting binary_op
      // fail.
      if (seq.kind() != Value::Kind::Seq && !is_mapping(seq)) return false;
      // `x is in y` is `x in y`, charged the same way.
      auto found = binary_op(Op::In, self, seq, state);
      if (!found) return pass(found.error());
      return found->as_bool();
    }
  }
}

// The operand must be a defined string, or the test fails. `filter` asks has_filter, which sees
// the environment's own filters as well as the builtins; `test` looks only in the builtin
// registry.
template <bool Filter>
[[nodiscard]] Check known(State& state, const Value& self, Args& args) {
  if (auto d = args.done(); !d) return pass(d.error());
  if (auto r = state.require_defined(self); !r) return pass(r.error());
  if (!is_string(self)) {
    return fail(ErrorKind::InvalidOperation, "the name to look up must be a string");
  }
  return Filter ? state.has_filter(self.as_string())
                : state.registry().test(self.as_string()) != nullptr;
}

}  // namespace

// Several names share one function: safe and escaped, integer and int, and each comparison's word
// and symbol spellings. odd is parity<1>, even is parity<0>, lower is cased<true> and upper is
// cased<false>.
void register_tests(Registry& registry) {
  registry.add_test("boolean", unary<is_bool>);
  registry.add_test("none", unary<is_none>);
  registry.add_test("true", unary<is_true>);
  registry.add_test("false", unary<is_false>);
  registry.add_test("safe", unary<is_safe>);
  registry.add_test("escaped", unary<is_safe>);
  registry.add_test("string", unary<is_string>);
  registry.add_test("number", unary<is_numeric>);
  registry.add_test("integer", unary<is_int>);
  registry.add_test("int", unary<is_int>);
  registry.add_test("float", unary<is_float>);
  registry.add_test("mapping", unary<is_mapping>);
  registry.add_test("odd", unary<parity<1>>);
  registry.add_test("even", unary<parity<0>>);
  registry.add_test("lower", unary<cased<true>>);
  registry.add_test("upper", unary<cased<false>>);
  registry.add_test("sequence", sequence);
  registry.add_test("iterable", iterable);
  registry.add_test("divisibleby", divisibleby);
  registry.add_test("startingwith", affix<true>);
  registry.add_test("endingwith", affix<false>);
  registry.add_test("sameas", sameas);
  for (auto name : {"eq", "equalto", "=="}) registry.add_test(name, compare<Cmp::Eq>);
  for (auto name : {"ne", "!="}) registry.add_test(name, compare<Cmp::Ne>);
  for (auto name : {"lt", "lessthan", "<"}) registry.add_test(name, compare<Cmp::Lt>);
  for (auto name : {"le", "<="}) registry.add_test(name, compare<Cmp::Le>);
  for (auto name : {"gt", "greaterthan", ">"}) registry.add_test(name, compare<Cmp::Gt>);
  for (auto name : {"ge", ">="}) registry.add_test(name, compare<Cmp::Ge>);
  registry.add_test("in", in);
  registry.add_test("filter", known<true>);
  registry.add_test("test", known<false>);
}

}  // namespace jinja
