// Filters that apply tests, filters or attribute lookups to each item: select, reject,
// selectattr, rejectattr, map, groupby, attr.
#include <algorithm>
#include <utility>

#include "builtins/support.hpp"
#include "objects.hpp"

namespace jinja::builtins {

namespace {

// Treats undefined and None alike as an absent argument.
bool given(const Value& v) { return !v.is_undefined() && v.kind() != Value::Kind::None; }

// Keeps the items whose (attribute's) test result is `keep`.
[[nodiscard]] Result filter_items(State& state, const Value& self, Args& args, bool by_attribute, bool keep) {
  Value attribute;
  std::size_t next = 0;
  if (by_attribute) {
    auto a = args.require(0, "attribute");
    if (!a) return a;
    attribute = *a;
    next = 1;
  }
  Value test = args.get(next);
  auto test_args = args.rest(next + 1);
  if (auto d = args.done(); !d) return pass(d.error());
  auto view = view_items(state, self);
  if (!view) return pass(view.error());
  const std::span<const Value> items = view->get();
  if (given(test) && test.kind() != Value::Kind::String) {
    return fail(ErrorKind::InvalidOperation, "the test name must be a string");
  }
  std::vector<Value> out;
  for (const Value& item : items) {
    Value subject = by_attribute ? lookup_path(state, item, attribute) : item;
    bool result;
    if (given(test)) {
      // Each item gets a fresh Args built from the same positional test arguments with no
      // keywords.
      Args sub(test_args, {});
      auto r = state.apply_test(test.as_string(), subject, sub);
      if (!r) return pass(r.error());
      result = *r;
    } else {
      result = is_truthy(subject);
    }
    if (result == keep) out.push_back(item);
  }
  return Value::from_seq(std::move(out));
}

[[nodiscard]] Result select(State& state, const Value& self, Args& args) {
  return filter_items(state, self, args, false, true);
}
[[nodiscard]] Result reject(State& state, const Value& self, Args& args) {
  return filter_items(state, self, args, false, false);
}
[[nodiscard]] Result selectattr(State& state, const Value& self, Args& args) {
  return filter_items(state, self, args, true, true);
}
[[nodiscard]] Result rejectattr(State& state, const Value& self, Args& args) {
  return filter_items(state, self, args, true, false);
}

// A keyword attribute, even None, selects attribute mode. There only the keyword default is
// accepted, and it replaces lookups that come out undefined. Otherwise the first positional
// argument names a filter. The remaining positional arguments and all keywords go to that filter
// for every item.
[[nodiscard]] Result map(State& state, const Value& self, Args& args) {
  Value attribute = args.keyword("attribute");
  std::vector<Value> out;
  if (!attribute.is_undefined()) {
    auto bound = args.bind(keyword_only("default"));
    if (!bound) return pass(bound.error());
    auto& [fallback] = *bound;
    auto view = view_items(state, self);
    if (!view) return pass(view.error());
    const std::span<const Value> items = view->get();
    for (const Value& item : items) {
      Value v = lookup_path(state, item, attribute);
      out.push_back(v.is_undefined() && !fallback.is_undefined() ? fallback : v);
    }
    return Value::from_seq(std::move(out));
  }
  Value name = args.get(0);
  auto filter_args = args.rest(1);
  auto keywords = args.keywords();
  if (name.is_undefined()) {
    return fail(ErrorKind::MissingArgument, "map needs a filter name or an attribute");
  }
  if (name.kind() != Value::Kind::String) {
    return fail(ErrorKind::InvalidOperation, "the filter name must be a string");
  }
  auto view = view_items(state, self);
  if (!view) return pass(view.error());
  const std::span<const Value> items = view->get();
  out.reserve(items.size());
  for (const Value& item : items) {
    // A new Args is built for every item from the same forwarded arguments.
    Args sub(filter_args, keywords);
    auto r = state.apply_filter(name.as_string(), item, sub);
    if (!r) return r;
    out.push_back(std::move(*r));
  }
  return Value::from_seq(std::move(out));
}

// The key is the item's attribute path, replaced by default when the lookup comes out undefined.
// Items are stably sorted by key with KeyOrder, case-insensitive unless case_sensitive is set, and
// then consecutive equal keys are gathered. For example, keys b, a, b give the group a, then the
// group b with both b items in their input order.
[[nodiscard]] Result groupby(State& state, const Value& self, Args& args) {
  auto bound = args.bind(required("attribute"), optional("default"), optional("case_sensitive"));
  if (!bound) return pass(bound.error());
  auto& [attribute, fallback, case_sensitive] = *bound;
  auto items = items_of(state, self);
  if (!items) return pass(items.error());
  bool cs = flag_arg(case_sensitive, false);
  struct Keyed {
    Value grouper, item;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(items->size());
  for (Value& item : *items) {
    Value key = lookup_path(state, item, attribute);
    if (key.is_undefined() && !fallback.is_undefined()) key = fallback;
    keyed.push_back({key, std::move(item)});
  }
  // The sort is charged by item count before it runs.
  if (auto w = state.charge_sort(keyed.size()); !w) return pass(w.error());
  KeyOrder order(state, cs);
  std::stable_sort(keyed.begin(), keyed.end(), [&order](const Keyed& a, const Keyed& b) {
    return order.less(a.grouper, b.grouper);
  });
  // Each group is a (grouper, list) pair whose parts are also named `grouper` and `list`; the
  // grouper is the key of the group's first item.
  std::vector<Value> out;
  for (std::size_t i = 0; i < keyed.size();) {
    std::size_t j = i;
    std::vector<Value> members;
    // Each item is compared with the run's first key, not with its neighbour, so a run ends at the
    // first key that differs from where it began.
    while (j < keyed.size() && order.compare(keyed[i].grouper, keyed[j].grouper) == 0) {
      members.push_back(std::move(keyed[j].item));
      ++j;
    }
    out.push_back(ValueAccess::make_group(keyed[i].grouper, Value::from_seq(std::move(members))));
    i = j;
  }
  if (auto w = order.settle(); !w) return pass(w.error());
  return Value::from_seq(std::move(out));
}

// boolean also replaces values that are defined but falsy. With no fallback given, the result is
// an empty string.
[[nodiscard]] Result default_value(State& state, const Value& self, Args& args) {
  // A fallback that is itself undefined is an error, not an empty text. Asked without taking
  // the keyword, so that `default(1, default_value=2)` is refused as any doubled argument is.
  const bool has_fallback = args.given(0, "default_value");
  auto bound = args.bind(optional("default_value"), optional("boolean"));
  if (!bound) return pass(bound.error());
  auto& [fallback, boolean] = *bound;
  bool use_fallback = self.is_undefined() || (flag_arg(boolean, false) && !is_truthy(self));
  if (!use_fallback) return self;
  if (!has_fallback) return Value::from_string({});
  // Refuses a fallback that was given but is itself undefined.
  if (auto r = state.require_defined(fallback); !r) return pass(r.error());
  return fallback;
}

// A name that is not a string gives the default Value() instead of an error. A string name is one
// attribute looked up through state.get_attr, not a path.
[[nodiscard]] Result attr(State& state, const Value& self, Args& args) {
  auto bound = args.bind(required("name"));
  if (!bound) return pass(bound.error());
  auto& [name] = *bound;
  if (auto r = state.require_defined(self); !r) return pass(r.error());
  if (name.kind() != Value::Kind::String) return Value();
  return state.get_attr(self, name.as_string());
}

}  // namespace

// Registers this file's filters, with d as a second name for default.
void register_select_filters(Registry& registry) {
  registry.add_filter("select", select);
  registry.add_filter("reject", reject);
  registry.add_filter("selectattr", selectattr);
  registry.add_filter("rejectattr", rejectattr);
  registry.add_filter("map", map);
  registry.add_filter("groupby", groupby);
  registry.add_filter("attr", attr);
  registry.add_filter("default", default_value);
  registry.add_filter("d", default_value);
}

}  // namespace jinja::builtins
