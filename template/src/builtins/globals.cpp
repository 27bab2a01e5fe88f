// The global functions: range, dict, debug, namespace.
#include <algorithm>

#include "builtins/registry.hpp"
#include "limits.hpp"
#include "objects.hpp"

namespace jinja {

namespace {

// Only an Int is accepted. An undefined argument fails with UndefinedError and no detail, as
// undefined operands must; any other kind fails as InvalidOperation.
[[nodiscard]] std::expected<std::int64_t, Error> int_arg(const Value& v) {
  if (v.kind() == Value::Kind::Int) return v.as_int();
  if (v.is_undefined()) return fail(ErrorKind::UndefinedError);
  return fail(ErrorKind::InvalidOperation, "range arguments must be integers");
}

[[nodiscard]] std::expected<Value, Error> range(State&, Args& args) {
  // All three parameters are unnamed, so they are positional only: any keyword given to range
  // stays untaken, and the done() check inside bind rejects it.
  auto bound = args.bind(required(), optional(), optional());
  if (!bound) return std::unexpected(bound.error());
  auto& [first, second, third] = *bound;
  std::int64_t start = 0, stop = 0, step = 1;
  auto a = int_arg(first);
  if (!a) return std::unexpected(a.error());
  // With one argument that value is the stop and the start stays 0. With two or three, the first
  // is the start. The third is read only when the second is given.
  if (second.is_undefined()) {
    stop = *a;
  } else {
    start = *a;
    auto b = int_arg(second);
    if (!b) return std::unexpected(b.error());
    stop = *b;
    if (!third.is_undefined()) {
      auto c = int_arg(third);
      if (!c) return std::unexpected(c.error());
      step = *c;
    }
  }
  if (step == 0) return fail(ErrorKind::InvalidOperation, "cannot create range with step of 0");
  // The span and count are worked out in 128 bits, so stop - start cannot overflow even for
  // extreme int64 bounds. For range(1, 10, 3): span 9, abs_step 3, count (9 + 2) / 3 = 3, giving
  // 1, 4, 7. For range(10, 1, -3): span 9, count 3, giving 10, 7, 4.
  __extension__ typedef __int128 Int128;
  Int128 span = step > 0 ? Int128{stop} - start : Int128{start} - stop;
  Int128 abs_step = step > 0 ? Int128{step} : -Int128{step};
  // A span of zero or less means the range runs the wrong way or is empty, as in range(5, 5) or
  // range(5, 1), so nothing is produced.
  Int128 count = span <= 0 ? 0 : (span + abs_step - 1) / abs_step;
  // The count is checked before reserve, so the limit also bounds the memory asked for.
  if (count > static_cast<Int128>(limits::kMaxRangeLength)) {
    return fail(ErrorKind::LimitExceeded, "range has too many elements");
  }
  std::vector<Value> out;
  out.reserve(static_cast<std::size_t>(count));
  for (Int128 i = 0; i < count; ++i) {
    // Each start + i * step lies between start and stop, so the cast back to int64 keeps its
    // value.
    out.push_back(Value::from_int(static_cast<std::int64_t>(start + i * step)));
  }
  return Value::from_seq(std::move(out));
}

// Entries of an optional positional map followed by the keyword arguments.
[[nodiscard]] std::expected<Value::Entries, Error> entries_from(const State& state, Args& args) {
  // Index 0 with no name takes only a positional map. A keyword can never stand in for it.
  Value base = args.get(0);
  Value::Entries entries;
  if (!base.is_undefined()) {
    if (base.kind() == Value::Kind::Map) {
      entries.assign(base.as_map().begin(), base.as_map().end());
      // Taken apart, a tainted map's keys and values are each tainted content.
      if (state.marked(base)) {
        for (auto& [key, item] : entries) {
          ValueAccess::mark_tainted(key);
          ValueAccess::mark_tainted(item);
        }
      }
    } else if (as_object(base) && as_object(base)->entries()) {
      Value::EntryView attributes = *as_object(base)->entries();
      entries.assign(attributes.begin(), attributes.end());
    } else {
      return fail(ErrorKind::InvalidOperation, "expected a map as positional argument");
    }
  }
  // Keyword arguments come after the map's entries. args.keywords() marks them all as taken.
  for (const auto& [name, value] : args.keywords()) {
    entries.emplace_back(Value::from_string(std::string(name)), value);
  }
  // This rejects a second positional argument.
  if (auto d = args.done(); !d) return std::unexpected(d.error());
  return entries;
}

[[nodiscard]] std::expected<Value, Error> dict(State& state, Args& args) {
  auto entries = entries_from(state, args);
  if (!entries) return std::unexpected(entries.error());
  return make_map(std::move(*entries));
}

[[nodiscard]] std::expected<Value, Error> namespace_fn(State& state, Args& args) {
  auto entries = entries_from(state, args);
  if (!entries) return std::unexpected(entries.error());
  // The entries pass through make_map first. The namespace then receives them in the order that
  // map holds them.
  Value sorted = make_map(std::move(*entries));
  return ValueAccess::make_namespace(std::make_shared<NamespaceObject>(
      Value::Entries(sorted.as_map().begin(), sorted.as_map().end())));
}

[[nodiscard]] std::expected<Value, Error> debug(State& state, Args& args) {
  // debug takes no arguments.
  if (auto d = args.done(); !d) return std::unexpected(d.error());
  const Value variables = state.visible_variables();
  const bool taint = std::ranges::any_of(
      variables.as_map(), [&](const auto& entry) { return state.tainted(entry.second); });
  auto text = state.print_repr(variables);
  if (!text) return std::unexpected(text.error());
  // The repr text contains the content of every visible variable, so the result is tainted when
  // any one of them is.
  return State::derived(Value::from_string(std::move(*text)), taint);
}

}  // namespace

void register_globals(Registry& registry) {
  registry.add_global("range", range);
  registry.add_global("dict", dict);
  registry.add_global("debug", debug);
  registry.add_global("namespace", namespace_fn);
}

}  // namespace jinja
