// The Python methods templates may call on strings, maps and sequences.
#include <algorithm>
#include <utility>

#include "builtins/support.hpp"
#include "objects.hpp"

namespace jinja {

namespace {

using builtins::pass;
using builtins::Result;

// This is shorthand for an InvalidOperation failure carrying a detail message.
std::unexpected<Error> bad(std::string detail) {
  return fail(ErrorKind::InvalidOperation, std::move(detail));
}

// Change is the text transform for one case method. Its work is charged on the receiver's text
// before the transform runs, so an exhausted budget fails before any copy is made.
template <std::string (*Change)(std::string_view)>
[[nodiscard]] Result change_case(State& state, const Value& self, Args& args) {
  if (auto d = args.done(); !d) return pass(d.error());
  if (auto r = state.charge(builtins::case_work(self.as_string())); !r) return pass(r.error());
  return builtins::keep_safe(self, Change(self.as_string()));
}

// Left and Right choose the ends to trim: <true, true> is strip, <true, false> is lstrip, <false,
// true> is rstrip.
template <bool Left, bool Right>
[[nodiscard]] Result strip(State& state, const Value& self, Args& args) {
  auto bound = args.bind(optional("chars"));
  if (!bound) return pass(bound.error());
  auto& [chars] = *bound;
  // An absent or None chars argument passes no set to strip_text. Only an explicit set is charged
  // through charge_strip_set.
  if (chars.is_undefined() || chars.kind() == Value::Kind::None) {
    return Value::from_string(std::string(builtins::strip_text(self.as_string(), nullptr, Left, Right)));
  }
  if (chars.kind() != Value::Kind::String) return bad("strip characters must be a string");
  std::string_view set = chars.as_string();
  if (auto r = builtins::charge_strip_set(state, set); !r) return pass(r.error());
  return Value::from_string(std::string(builtins::strip_text(self.as_string(), &set, Left, Right)));
}

[[nodiscard]] Result split(State&, const Value& self, Args& args) {
  auto bound = args.bind(optional("sep"), optional("maxsplit"));
  if (!bound) return pass(bound.error());
  auto& [sep, max] = *bound;
  // n stays -1 when maxsplit is absent or None, and split_text receives it as given.
  std::int64_t n = -1;
  if (!max.is_undefined() && max.kind() != Value::Kind::None) {
    auto m = builtins::int_arg(max, "maxsplit");
    if (!m) return pass(m.error());
    n = *m;
  }
  if (sep.is_undefined() || sep.kind() == Value::Kind::None) {
    return Value::from_seq(builtins::split_text(self.as_string(), nullptr, n));
  }
  if (sep.kind() != Value::Kind::String) return bad("the separator must be a string");
  std::string_view s = sep.as_string();
  return Value::from_seq(builtins::split_text(self.as_string(), &s, n));
}

// Start picks startswith (true) or endswith (false). The template argument also selects the
// parameter name and the error text.
template <bool Start>
[[nodiscard]] Result affix(State& state, const Value& self, Args& args) {
  auto bound = args.bind(required(Start ? "prefix" : "suffix"));
  if (!bound) return pass(bound.error());
  auto& [affix] = *bound;
  std::string_view s = self.as_string();
  // Each candidate is compared with as many bytes of the text as it has.
  auto matches = [&](const Value& a) -> std::expected<bool, Error> {
    std::string_view x = a.as_string();
    // The charge is the shorter of the two lengths, since that is the most bytes starts_with or
    // ends_with can read.
    if (auto r = state.charge(std::min(x.size(), s.size())); !r) return pass(r.error());
    return Start ? s.starts_with(x) : s.ends_with(x);
  };
  if (affix.kind() == Value::Kind::String) {
    auto m = matches(affix);
    if (!m) return pass(m.error());
    return Value::from_bool(*m);
  }
  if (affix.kind() == Value::Kind::Seq) {
    bool any = false;
    // Every element's kind is checked, but comparisons (and charges) stop after the first match.
    // So ("a", 3) on "abc" matches "a" and then still fails on 3.
    for (const Value& a : affix.as_seq()) {
      if (a.kind() != Value::Kind::String) return bad("the tuple must hold only strings");
      if (any) continue;
      auto m = matches(a);
      if (!m) return pass(m.error());
      any = *m;
    }
    return Value::from_bool(any);
  }
  return bad(std::string(Start ? "startswith" : "endswith") +
             " needs a string or a tuple of strings");
}

[[nodiscard]] Result replace(State& state, const Value& self, Args& args) {
  auto bound = args.bind(required("old"), required("new"), optional("count"));
  if (!bound) return pass(bound.error());
  auto& [from, to, count] = *bound;
  if (from.kind() != Value::Kind::String || to.kind() != Value::Kind::String) {
    return bad("replace needs strings");
  }
  // Absent or None count leaves n at -1, which replace_text receives; the work is charged inside
  // replace_text through state.
  std::int64_t n = -1;
  if (!count.is_undefined() && count.kind() != Value::Kind::None) {
    auto c = builtins::int_arg(count, "count");
    if (!c) return pass(c.error());
    n = *c;
  }
  auto out = builtins::replace_text(state, self.as_string(), from.as_string(), to.as_string(), n);
  if (!out) return pass(out.error());
  return Value::from_string(std::move(*out));
}

[[nodiscard]] Result format(State& state, const Value& self, Args& args) {
  // rest(0) and keywords() mark every argument as taken, so there is nothing left for a done()
  // check to reject.
  auto positional = args.rest(0);
  auto keywords = args.keywords();
  return builtins::python_format(state, self.as_string(), positional, keywords);
}

Value::EntryView entries(const Value& map) { return map.as_map(); }

[[nodiscard]] Result items(State&, const Value& self, Args& args) {
  if (auto d = args.done(); !d) return pass(d.error());
  std::vector<Value> out;
  out.reserve(entries(self).size());
  // Each entry becomes a two-item tuple of key and value, in the map's own order.
  for (const auto& [k, v] : entries(self)) out.push_back(make_tuple({k, v}));
  return Value::from_seq(std::move(out));
}

template <bool Keys>
[[nodiscard]] Result keys_or_values(State&, const Value& self, Args& args) {
  if (auto d = args.done(); !d) return pass(d.error());
  std::vector<Value> out;
  out.reserve(entries(self).size());
  for (const auto& [k, v] : entries(self)) out.push_back(Keys ? k : v);
  return Value::from_seq(std::move(out));
}

[[nodiscard]] Result get(State& state, const Value& self, Args& args) {
  auto bound = args.bind(required("key"), optional("default"));
  if (!bound) return pass(bound.error());
  auto& [key, fallback] = *bound;
  // map_get adds its comparison work to cost.spent. That work is charged even when the key is not
  // found.
  CompareCost cost = state.compare_cost();
  Value found = map_get(self, key, cost);
  if (auto r = state.charge(cost.spent); !r) return pass(r.error());
  if (!found.is_undefined()) return found;
  // A missing or undefined default gives None, not undefined.
  return fallback.is_undefined() ? Value::none() : fallback;
}

// The position of the first item equal to `needle` (the list's size when none is), charging
// every comparison at what it reads.
[[nodiscard]] std::expected<std::size_t, Error> find_item(const State& state, std::span<const Value> items,
                                            const Value& needle, std::size_t from) {
  // Each visited element costs kCompareElementWork on top of what values_equal spends. The scan
  // stops early once the budget is exhausted, and the total is charged once after the loop.
  CompareCost cost = state.compare_cost();
  std::size_t i = from;
  for (; i < items.size() && !cost.exhausted(); ++i) {
    cost.spent += kCompareElementWork;
    if (values_equal(items[i], needle, cost)) break;
  }
  if (auto r = state.charge(cost.spent); !r) return pass(r.error());
  return i;
}

[[nodiscard]] Result index(State& state, const Value& self, Args& args) {
  auto bound = args.bind(required("value"));
  if (!bound) return pass(bound.error());
  auto& [needle] = *bound;
  auto at = find_item(state, self.as_seq(), needle, 0);
  if (!at) return pass(at.error());
  // find_item returns the list's size when nothing matched, which becomes the error below.
  if (*at < self.as_seq().size()) return Value::from_int(static_cast<std::int64_t>(*at));
  return bad("value is not in the list");
}

[[nodiscard]] Result count(State& state, const Value& self, Args& args) {
  auto bound = args.bind(required("value"));
  if (!bound) return pass(bound.error());
  auto& [needle] = *bound;
  const auto items = self.as_seq();
  std::int64_t n = 0;
  // Each round searches from one past the last match. The loop header advances both i and n. For
  // [1, 2, 1] and needle 1: the first search finds 0, then i becomes 1 and n becomes 1. The next
  // finds 2, then i becomes 3 and n becomes 2. The last returns 3, which equals the size, so the
  // result is 2.
  for (std::size_t i = 0;; ++i, ++n) {
    auto at = find_item(state, items, needle, i);
    if (!at) return pass(at.error());
    if (*at >= items.size()) break;
    i = *at;
  }
  return Value::from_int(n);
}

}  // namespace

void register_methods(Registry& registry) {
  using R = MethodReceiver;
  // Methods are kept per receiver kind, so a name registered for strings is not found when called
  // on a map or sequence.
  registry.add_method(R::String, "upper", change_case<builtins::upper_text>);
  registry.add_method(R::String, "lower", change_case<builtins::lower_text>);
  registry.add_method(R::String, "title", change_case<builtins::title_text>);
  registry.add_method(R::String, "capitalize", change_case<builtins::capitalize_text>);
  registry.add_method(R::String, "strip", strip<true, true>);
  registry.add_method(R::String, "lstrip", strip<true, false>);
  registry.add_method(R::String, "rstrip", strip<false, true>);
  registry.add_method(R::String, "split", split);
  registry.add_method(R::String, "startswith", affix<true>);
  registry.add_method(R::String, "endswith", affix<false>);
  registry.add_method(R::String, "replace", replace);
  registry.add_method(R::String, "format", format);
  registry.add_method(R::Map, "items", items);
  registry.add_method(R::Map, "keys", keys_or_values<true>);
  registry.add_method(R::Map, "values", keys_or_values<false>);
  registry.add_method(R::Map, "get", get);
  registry.add_method(R::Seq, "index", index);
  registry.add_method(R::Seq, "count", count);
}

}  // namespace jinja
