// Filters over sequences and maps: length, first/last, min/max, sort, dictsort, items, reverse,
// join, list, batch, slice, sum, unique, chain, zip. register_filters gathers every group.
#include <algorithm>
#include <set>
#include <utility>

#include "builtins/support.hpp"
#include "limits.hpp"
#include "objects.hpp"
#include "ops.hpp"

namespace jinja::builtins {

namespace {

// Gives the entry view of a map, or of an object through its entries(), and nullopt for anything
// else. Other filters use it both to fetch entries and as the test for whether a value is
// map-like.
std::optional<Value::EntryView> entries_of(const Value& v) {
  if (v.kind() == Value::Kind::Map) return v.as_map();
  if (const Object* o = as_object(v)) return o->entries();
  return std::nullopt;
}

// Takes no arguments. An undefined value has length 0 rather than raising an error. Strings are
// measured with utf8_length instead of their byte size. Sequences count their elements, and maps
// and objects count their entries. Any other kind fails and names the kind in the message.
[[nodiscard]] Result length(State& state, const Value& self, Args& args) {
  if (auto d = args.done(); !d) return pass(d.error());
  if (self.is_undefined()) return Value::from_int(0);
  if (self.kind() == Value::Kind::String) {
    return Value::from_int(static_cast<std::int64_t>(utf8_length(self.as_string())));
  }
  if (self.kind() == Value::Kind::Seq) {
    return Value::from_int(static_cast<std::int64_t>(self.as_seq().size()));
  }
  if (auto e = entries_of(self)) {
    return Value::from_int(static_cast<std::int64_t>(e->size()));
  }
  (void)state;
  return fail(ErrorKind::InvalidOperation,
              "cannot calculate length of value of type " + std::string(kind_name(self)));
}

// First picks the front and !First picks the back, so one body serves both the first and last
// filters. An undefined value is refused through require_defined. Any empty string, sequence or
// map gives the default Value() rather than an error.
template <bool First>
[[nodiscard]] Result first_or_last(State& state, const Value& self, Args& args) {
  if (auto d = args.done(); !d) return pass(d.error());
  if (auto r = state.require_defined(self); !r) return pass(r.error());
  switch (self.kind()) {
    case Value::Kind::String: {
      // The string is split with characters_of, so the result is one whole piece as that function
      // cuts it, not a single byte.
      auto chars = characters_of(self.as_string());
      if (chars.empty()) return Value();
      return Value::from_string(std::string(First ? chars.front() : chars.back()));
    }
    case Value::Kind::Seq: {
      const auto& items = self.as_seq();
      if (items.empty()) return Value();
      return First ? items.front() : items.back();
    }
    default:
      if (auto e = entries_of(self)) {
        if (e->empty()) return Value();
        // For maps and objects the result is the key of the first or last entry, not the (key,
        // value) pair.
        return First ? e->front().first : e->back().first;
      }
      return fail(ErrorKind::InvalidOperation, std::string("cannot get ") +
                                                   (First ? "first" : "last") +
                                                   " item from value of type " +
                                                   std::string(kind_name(self)));
  }
}

// The comparison key of an item: the item itself or one or more comma-separated attribute
// paths; KeyOrder compares keys.
struct KeyedOrder {
  // This is a reference, so a KeyedOrder must not outlive the State it was made from. Each filter
  // builds one locally for a single call.
  const State& state;
  // With no paths the item is its own key. One path gives that path's lookup result. Several paths
  // give a sequence of their results, which is then compared as one key.
  std::vector<Value> paths;

  // For example, paths "a" and "b" and an item whose a is 1 and b is 2 give the key [1, 2].
  Value key(const Value& item) const {
    if (paths.empty()) return item;
    if (paths.size() == 1) return lookup_path(state, item, paths[0]);
    std::vector<Value> parts;
    for (const Value& p : paths) parts.push_back(lookup_path(state, item, p));
    return Value::from_seq(std::move(parts));
  }
};

// A string attribute is cut at every comma, and each piece goes through strip_text before it
// becomes a path. "a,b" gives the two paths "a" and "b", and "a," gives "a" plus an empty piece.
// Any other defined, non-None value, such as an integer, becomes one path unchanged. Undefined or
// None gives no paths, so items compare as themselves.
KeyedOrder make_order(const State& state, const Value& attribute) {
  KeyedOrder o{state, {}};
  if (attribute.kind() == Value::Kind::String) {
    std::string_view rest = attribute.as_string();
    while (true) {
      std::size_t comma = rest.find(',');
      // On the last piece comma is npos, and substr(0, npos) takes the rest of the string.
      o.paths.push_back(Value::from_string(std::string(strip_text(rest.substr(0, comma), nullptr, true, true))));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  } else if (!attribute.is_undefined() && attribute.kind() != Value::Kind::None) {
    o.paths.push_back(attribute);
  }
  return o;
}

// Min selects the least key and !Min the greatest. The result is the original item, not its key.
// An empty input gives the default Value(). Each item's key is computed once, and the keys are
// compared with KeyOrder, which is case-insensitive unless case_sensitive is set.
template <bool Min>
[[nodiscard]] Result min_or_max(State& state, const Value& self, Args& args) {
  auto bound = args.bind(optional("case_sensitive"), optional("attribute"));
  if (!bound) return pass(bound.error());
  auto& [case_sensitive, attribute] = *bound;
  auto view = view_items(state, self);
  if (!view) return pass(view.error());
  const std::span<const Value> items = view->get();
  if (items.empty()) return Value();
  KeyedOrder o = make_order(state, attribute);
  KeyOrder order(state, flag_arg(case_sensitive, false));
  // The comparison is strict, so a tie keeps the earlier item. For example, min over the keys [3,
  // 1, 1] returns the item at index 1.
  std::size_t best = 0;
  Value best_key = o.key(items[0]);
  for (std::size_t i = 1; i < items.size(); ++i) {
    Value k = o.key(items[i]);
    auto c = order.compare(k, best_key);
    if (Min ? c < 0 : c > 0) {
      best = i;
      best_key = std::move(k);
    }
  }
  // settle is checked only after all comparisons have run, so a failure KeyOrder noted during the
  // loop is reported here instead of returning a result.
  if (auto w = order.settle(); !w) return pass(w.error());
  return items[best];
}

// Works on an owned copy from items_of. Each key is computed once before sorting, not on every
// comparison. The sort is charged to the state by element count before it runs. The keys are
// dropped afterwards, so the output holds only the items in their new order.
[[nodiscard]] Result sort(State& state, const Value& self, Args& args) {
  auto bound = args.bind(optional("reverse"), optional("case_sensitive"), optional("attribute"));
  if (!bound) return pass(bound.error());
  auto& [reverse, case_sensitive, attribute] = *bound;
  auto items = items_of(state, self);
  if (!items) return pass(items.error());
  KeyedOrder o = make_order(state, attribute);
  std::vector<std::pair<Value, Value>> keyed;
  keyed.reserve(items->size());
  for (Value& item : *items) {
    Value k = o.key(item);
    keyed.emplace_back(std::move(k), std::move(item));
  }
  // The charge comes before the sort, so a sort that is over the budget is refused before any
  // comparison is made.
  if (auto w = state.charge_sort(keyed.size()); !w) return pass(w.error());
  bool descending = flag_arg(reverse, false);
  KeyOrder order(state, flag_arg(case_sensitive, false));
  // Stable in both directions: equal items keep their order, as Python's sorted() does.
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    // Descending order swaps the arguments to less instead of reversing the result afterwards.
    // This is what keeps equal items in their input order in both directions.
    return descending ? order.less(b.first, a.first) : order.less(a.first, b.first);
  });
  if (auto w = order.settle(); !w) return pass(w.error());
  std::vector<Value> out;
  out.reserve(keyed.size());
  for (auto& [k, item] : keyed) out.push_back(std::move(item));
  return Value::from_seq(std::move(out));
}

// Sorts a map's entries by key, or by value when by is "value", and returns a sequence of (key,
// value) tuples. For example, sorting the map with b: 1 and a: 2 by value gives [(b, 1), (a, 2)].
// An undefined value is refused. A value that is not a map fails with a message naming its kind.
[[nodiscard]] Result dictsort(State& state, const Value& self, Args& args) {
  auto bound = args.bind(optional("case_sensitive"), optional("by"), optional("reverse"));
  if (!bound) return pass(bound.error());
  auto& [case_sensitive, by, reverse] = *bound;
  if (auto r = state.require_defined(self); !r) return pass(r.error());
  auto entries = entries_of(self);
  if (!entries) {
    return fail(ErrorKind::InvalidOperation, "dictsort needs a map, not " +
                                                 std::string(kind_name(self)));
  }
  bool by_value = false;
  if (!by.is_undefined() && by.kind() != Value::Kind::None) {
    // The match is exact, so any other spelling, or any value that is not a string, fails. A
    // missing or None by sorts by key.
    if (by.kind() != Value::Kind::String || (by.as_string() != "key" && by.as_string() != "value")) {
      return fail(ErrorKind::InvalidOperation, "dictsort can only sort by 'key' or 'value'");
    }
    by_value = by.as_string() == "value";
  }
  bool cs = flag_arg(case_sensitive, false);
  bool descending = flag_arg(reverse, false);
  std::vector<std::pair<Value, const std::pair<Value, Value>*>> sorted;
  sorted.reserve(entries->size());
  // Each element pairs the sort key with a pointer into self's entry view. The pointers stay valid
  // because self outlives this call.
  for (const auto& e : *entries) sorted.emplace_back(by_value ? e.second : e.first, &e);
  if (auto w = state.charge_sort(sorted.size()); !w) return pass(w.error());
  KeyOrder order(state, cs);
  std::stable_sort(sorted.begin(), sorted.end(), [&](const auto& a, const auto& b) {
    return descending ? order.less(b.first, a.first) : order.less(a.first, b.first);
  });
  if (auto w = order.settle(); !w) return pass(w.error());
  std::vector<Value> out;
  out.reserve(sorted.size());
  for (const auto& [key, e] : sorted) out.push_back(make_tuple({e->first, e->second}));
  return Value::from_seq(std::move(out));
}

// Lists the (key, value) tuples of a map or object in their entry order. It takes no arguments,
// and undefined or non-map values are refused.
[[nodiscard]] Result items(State& state, const Value& self, Args& args) {
  if (auto d = args.done(); !d) return pass(d.error());
  if (auto r = state.require_defined(self); !r) return pass(r.error());
  auto entries = entries_of(self);
  if (!entries) {
    return fail(ErrorKind::InvalidOperation, "items needs a map, not " +
                                                 std::string(kind_name(self)));
  }
  std::vector<Value> out;
  out.reserve(entries->size());
  for (const auto& [k, v] : *entries) out.push_back(make_tuple({k, v}));
  return Value::from_seq(std::move(out));
}

// Strings are reversed piece by piece as characters_of splits them. keep_safe builds the result
// from self, so the result can keep the input's is_safe marking. Sequences, maps and objects are
// reversed in whatever order state.iterate yields their items, and the result is always a
// sequence. Other kinds fail.
[[nodiscard]] Result reverse(State& state, const Value& self, Args& args) {
  if (auto d = args.done(); !d) return pass(d.error());
  if (auto r = state.require_defined(self); !r) return pass(r.error());
  if (self.kind() == Value::Kind::String) {
    auto chars = characters_of(self.as_string());
    std::string out;
    // The reversed text has exactly the same bytes as the input, so its size is known up front.
    out.reserve(self.as_string().size());
    for (auto it = chars.rbegin(); it != chars.rend(); ++it) out += *it;
    return keep_safe(self, std::move(out));
  }
  if (self.kind() == Value::Kind::Seq || entries_of(self)) {
    auto items = state.iterate(self);
    if (!items) return pass(items.error());
    std::reverse(items->begin(), items->end());
    return Value::from_seq(std::move(*items));
  }
  return fail(ErrorKind::InvalidOperation,
              "cannot reverse values of type " + std::string(kind_name(self)));
}

// The size of `items` joined when they are strings (others count for nothing), to reserve the
// result once instead of growing it piece by piece; 0 past the least size bound, which such a
// result may not reach (many copies of one long string), so that nothing is reserved then.
std::size_t joined_size(std::span<const Value> items, std::size_t separator) {
  // A separator is counted after every item, including the last one, so the total can exceed the
  // final length by one separator. For example, "ab" and "c" with a 1-byte separator give 5 for a
  // 4-byte result.
  std::size_t bytes = 0;
  for (const Value& item : items) {
    bytes += item.as_string().size() + separator;
    // The check runs inside the loop, so a long input stops the count as soon as the running total
    // passes the bound.
    if (bytes > limits::kMinSizeBound) return 0;
  }
  return bytes;
}

// The separator d defaults to empty and is converted with text_of. Each item is taken either as
// itself or as its attribute path, and must be defined. Items that are not strings are printed
// with state.print. Every piece is charged by its size before it is appended, and the growing
// result is size-checked after each item.
[[nodiscard]] Result join(State& state, const Value& self, Args& args) {
  auto bound = args.bind(optional("d"), optional("attribute"));
  if (!bound) return pass(bound.error());
  auto& [sep, attribute] = *bound;
  auto view = view_items(state, self);
  if (!view) return pass(view.error());
  const std::span<const Value> items = view->get();
  std::string separator;
  if (!sep.is_undefined()) {
    auto s = text_of(state, sep);
    if (!s) return pass(s.error());
    separator = std::move(*s);
  }
  // Inside an autoescape block the parts that are not safe are escaped and the result is safe.
  bool escape = state.autoescape();
  if (escape && !sep.is_safe()) {
    std::string escaped;
    append_html_escaped(escaped, separator);
    separator = std::move(escaped);
  }
  bool has_attribute = !attribute.is_undefined() && attribute.kind() != Value::Kind::None;
  std::string out;
  // The reservation is made only when the parts are the raw strings. An attribute path changes the
  // parts, and escaping changes their size, so joined_size would not match the output in those
  // cases.
  if (!has_attribute && !escape) out.reserve(joined_size(items, separator.size()));
  bool first = true;
  for (const Value& raw : items) {
    Value item = has_attribute ? lookup_path(state, raw, attribute) : raw;
    if (auto r = state.require_defined(item); !r) return pass(r.error());
    // The separator goes only between items, so one item gives no separator and an empty input
    // gives an empty string.
    if (!first) out += separator;
    first = false;
    std::string printed;
    if (item.kind() != Value::Kind::String) {
      auto text = state.print(item);
      if (!text) return pass(text.error());
      printed = std::move(*text);
    }
    std::string_view text = item.kind() == Value::Kind::String ? item.as_string() : printed;
    if (auto r = state.charge(text.size()); !r) return pass(r.error());
    if (escape && !item.is_safe()) {
      append_html_escaped(out, text);
    } else {
      out += text;
    }
    if (auto r = state.check_string_size(out.size()); !r) return pass(r.error());
  }
  // The second argument marks the result as escaped text only when autoescaping was active.
  return Value::from_string(std::move(out), escape);
}

// Takes no arguments and copies whatever items_of accepts into a new sequence.
[[nodiscard]] Result list(State& state, const Value& self, Args& args) {
  if (auto d = args.done(); !d) return pass(d.error());
  auto items = items_of(state, self);
  if (!items) return pass(items.error());
  return Value::from_seq(std::move(*items));
}

// batch and slice read the same two arguments: a positive group count and an optional filler.
struct Grouping {
  // The group size for batch, or the number of slices for slice. It is always at least 1 once
  // grouping_args returns.
  std::size_t n;
  Value fill;
  // True only when fill_with was given and is not None, so an explicit None means that no filler
  // is added.
  bool filling;
};

// Binds the required count under count_name and an optional fill_with. count_arg converts the
// count. A zero count fails with `what` in the message, for example "batch size cannot be 0".
[[nodiscard]] std::expected<Grouping, Error> grouping_args(Args& args, std::string_view count_name,
                                             std::string_view what) {
  auto bound = args.bind(required(count_name), optional("fill_with"));
  if (!bound) return pass(bound.error());
  auto& [count, fill] = *bound;
  auto n = count_arg(count, what);
  if (!n) return pass(n.error());
  if (*n == 0) return fail(ErrorKind::InvalidOperation, std::string(what) + " cannot be 0");
  bool filling = !fill.is_undefined() && fill.kind() != Value::Kind::None;
  return Grouping{*n, std::move(fill), filling};
}

// Cuts the items into consecutive groups of n. Only the last group can be short. For example, five
// items with n = 2 give [a, b], [c, d], [e], and with filler x the last group becomes [e, x].
[[nodiscard]] Result batch(State& state, const Value& self, Args& args) {
  auto g = grouping_args(args, "linecount", "batch size");
  if (!g) return pass(g.error());
  const std::size_t n = g->n;
  const Value& fill = g->fill;
  const bool filling = g->filling;
  auto items = items_of(state, self);
  if (!items) return pass(items.error());
  std::vector<Value> out;
  for (std::size_t i = 0; i < items->size(); i += n) {
    std::size_t end = std::min(items->size(), i + n);
    std::vector<Value> group(items->begin() + static_cast<std::ptrdiff_t>(i),
                             items->begin() + static_cast<std::ptrdiff_t>(end));
    if (filling) {
      // n is checked against the sequence size limit before a group is padded to length n. The
      // extra filler elements are charged by count, so full groups add no charge.
      if (auto r = state.check_seq_size(n); !r) return pass(r.error());
      // The filler may make a group far longer than the items it holds.
      if (auto r = state.charge((n - group.size()) * limits::kElementWork); !r) return pass(r.error());
      group.resize(n, fill);
    }
    out.push_back(Value::from_seq(std::move(group)));
  }
  return Value::from_seq(std::move(out));
}

// Splits the items into exactly n slices, even when there are fewer items than n. That is why n is
// checked against the sequence size limit before any items are read.
[[nodiscard]] Result slice(State& state, const Value& self, Args& args) {
  auto g = grouping_args(args, "slices", "number of slices");
  if (!g) return pass(g.error());
  const std::size_t n = g->n;
  const Value& fill = g->fill;
  const bool filling = g->filling;
  if (auto r = state.check_seq_size(n); !r) return pass(r.error());
  auto items = items_of(state, self);
  if (!items) return pass(items.error());
  // The first `length % n` slices take one item more; the others get the filler.
  std::size_t per = items->size() / n, extra = items->size() % n, offset = 0;
  std::vector<Value> out;
  out.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t start = offset + k * per;
    // offset counts the extra items handed out so far. It grows after start is computed, so slice
    // k ends one item later. For example, 7 items with n = 3 give per = 2 and extra = 1, and the
    // slices are [0, 3), [3, 5) and [5, 7).
    if (k < extra) ++offset;
    std::size_t end = offset + (k + 1) * per;
    std::vector<Value> part(items->begin() + static_cast<std::ptrdiff_t>(start),
                            items->begin() + static_cast<std::ptrdiff_t>(end));
    // Each slice from index extra onward gets one filler. In the 7 / 3 example above, slices 1 and
    // 2 get one, so all three slices have length 3.
    if (filling && k >= extra) part.push_back(fill);
    out.push_back(Value::from_seq(std::move(part)));
  }
  return Value::from_seq(std::move(out));
}

// The running total of `sum`. Strings and sequences are appended in place: adding each item to
// a fresh copy of the total would copy the total once per item.
class Total {
 public:
  // A string start puts the total in text mode and a non-tuple sequence puts it in item mode.
  // Anything else, including a tuple, stays in Other mode and is combined through binary_op.
  explicit Total(Value start) : value_(std::move(start)) {
    if (value_.kind() == Value::Kind::String) {
      text_ = std::string(value_.as_string());
      mode_ = Mode::Text;
    } else if (value_.kind() == Value::Kind::Seq && !ValueAccess::is_tuple(value_)) {
      items_.assign(value_.as_seq().begin(), value_.as_seq().end());
      mode_ = Mode::Items;
    }
  }

  [[nodiscard]] std::expected<void, Error> add(const State& state, const Value& item) {
    if (mode_ == Mode::Text && item.kind() == Value::Kind::String) {
      // The combined size is checked before appending, so an oversized total is refused before it
      // is built.
      if (auto r = state.check_string_size(text_.size() + item.as_string().size()); !r) return r;
      text_ += item.as_string();
      appended_ = true;
      return {};
    }
    if (mode_ == Mode::Items && item.kind() == Value::Kind::Seq) {
      if (auto r = state.check_seq_size(items_.size() + item.as_seq().size()); !r) return r;
      items_.insert(items_.end(), item.as_seq().begin(), item.as_seq().end());
      appended_ = true;
      return {};
    }
    // Numbers, and the mismatches the + operator reports.
    auto next = binary_op(Op::Add, get(), item, state);
    if (!next) return std::unexpected(next.error());
    *this = Total(std::move(*next));
    return {};
  }

  Value get() const {
    if (!appended_) return value_;  // the start as given, a safe string still safe
    switch (mode_) {
      case Mode::Text: return Value::from_string(text_);
      case Mode::Items: return Value::from_seq(items_);
      default: return value_;
    }
  }

 private:
  enum class Mode { Other, Text, Items };
  Value value_;
  Mode mode_ = Mode::Other;
  bool appended_ = false;
  std::string text_;
  std::vector<Value> items_;
};

// Without start, the total begins at integer 0 and only numbers and booleans are accepted. With
// start, any values are combined through Total. For example, start "" with "a" and "b" gives "ab".
// attribute sums each item's path lookup instead of the item itself.
[[nodiscard]] Result sum(State& state, const Value& self, Args& args) {
  auto bound = args.bind(optional("attribute"), optional("start"));
  if (!bound) return pass(bound.error());
  auto& [attribute, start] = *bound;
  auto view = view_items(state, self);
  if (!view) return pass(view.error());
  const std::span<const Value> items = view->get();
  bool numbers_only = start.is_undefined();
  Total total(numbers_only ? Value::from_int(0) : start);
  bool has_attribute = !attribute.is_undefined() && attribute.kind() != Value::Kind::None;
  for (const Value& raw : items) {
    Value item = has_attribute ? lookup_path(state, raw, attribute) : raw;
    // An item whose attribute lookup comes out undefined is skipped. Without an attribute, an
    // undefined item is refused instead by require_defined.
    if (has_attribute && item.is_undefined()) continue;
    if (auto r = state.require_defined(item); !r) return pass(r.error());
    if (numbers_only && !is_number(item) && item.kind() != Value::Kind::Bool) {
      return fail(ErrorKind::InvalidOperation,
                  "can only sum numbers, got " + std::string(kind_name(item)));
    }
    if (auto r = total.add(state, item); !r) return pass(r.error());
  }
  return total.get();
}

// Keeps the first item of each distinct key, comparing with KeyOrder, which is case-insensitive
// unless case_sensitive is set. It returns the original items, not their keys. The set's
// comparator holds order by reference, and both live only within this call.
[[nodiscard]] Result unique(State& state, const Value& self, Args& args) {
  auto bound = args.bind(optional("case_sensitive"), optional("attribute"));
  if (!bound) return pass(bound.error());
  auto& [case_sensitive, attribute] = *bound;
  auto view = view_items(state, self);
  if (!view) return pass(view.error());
  const std::span<const Value> items = view->get();
  bool cs = flag_arg(case_sensitive, false);
  bool has_attribute = !attribute.is_undefined() && attribute.kind() != Value::Kind::None;
  KeyOrder order(state, cs);
  auto less = [&order](const Value& a, const Value& b) { return order.less(a, b); };
  std::set<Value, decltype(less)> seen(less);
  std::vector<Value> out;
  for (const Value& item : items) {
    Value key = has_attribute ? lookup_path(state, item, attribute) : item;
    // Only the key is stored, so with an attribute two items with equal attribute values keep just
    // the first item.
    if (seen.insert(std::move(key)).second) out.push_back(item);
  }
  if (auto w = order.settle(); !w) return pass(w.error());
  return Value::from_seq(std::move(out));
}

// Takes any number of positional arguments after self, and self must be defined. If self and every
// argument are map-like, their entries are merged into one map. If any one of them is not,
// everything goes through items_of and is concatenated into a sequence, including the maps.
[[nodiscard]] Result chain(State& state, const Value& self, Args& args) {
  auto others = args.rest(0);
  if (auto d = args.done(); !d) return pass(d.error());
  if (auto r = state.require_defined(self); !r) return pass(r.error());
  // Maps chain into one map (later keys win); anything else chains into a sequence.
  bool all_maps = entries_of(self).has_value();
  for (const Value& o : others) all_maps = all_maps && entries_of(o).has_value();
  if (all_maps) {
    // The all_maps check above guarantees that every entries_of call in this branch has a value.
    Value::EntryView first = *entries_of(self);
    Value::Entries merged(first.begin(), first.end());
    for (const Value& o : others) {
      Value::EntryView more = *entries_of(o);
      merged.insert(merged.end(), more.begin(), more.end());
    }
    // cost records the comparisons make_map spends building the map, and that amount is charged
    // once the map exists.
    CompareCost cost = state.compare_cost();
    Value map = make_map(std::move(merged), cost);
    if (auto r = state.charge(cost.spent); !r) return pass(r.error());
    return map;
  }
  auto out = items_of(state, self);
  if (!out) return pass(out.error());
  for (const Value& o : others) {
    auto more = items_of(state, o);
    if (!more) return pass(more.error());
    // The combined size is checked before each insert, so an oversized result is never built.
    if (auto r = state.check_seq_size(out->size() + more->size()); !r) return pass(r.error());
    out->insert(out->end(), more->begin(), more->end());
  }
  return Value::from_seq(std::move(*out));
}

// Pairs the items of self and of each positional argument into tuples. The number of rows is the
// shortest input's length. With no other arguments, each row is a 1-tuple.
[[nodiscard]] Result zip(State& state, const Value& self, Args& args) {
  auto others = args.rest(0);
  if (auto d = args.done(); !d) return pass(d.error());
  std::vector<std::vector<Value>> columns;
  auto first = items_of(state, self);
  if (!first) return pass(first.error());
  columns.push_back(std::move(*first));
  for (const Value& o : others) {
    auto more = items_of(state, o);
    if (!more) return pass(more.error());
    columns.push_back(std::move(*more));
  }
  // columns always holds at least self's items, so indexing element 0 is valid.
  std::size_t n = columns[0].size();
  for (const auto& c : columns) n = std::min(n, c.size());
  std::vector<Value> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<Value> row;
    row.reserve(columns.size());
    for (const auto& c : columns) row.push_back(c[i]);
    out.push_back(make_tuple(std::move(row)));
  }
  return Value::from_seq(std::move(out));
}

}  // namespace

// Registers this file's filters, with count as a second name for length.
void register_sequence_filters(Registry& registry) {
  registry.add_filter("length", length);
  registry.add_filter("count", length);
  registry.add_filter("first", first_or_last<true>);
  registry.add_filter("last", first_or_last<false>);
  registry.add_filter("min", min_or_max<true>);
  registry.add_filter("max", min_or_max<false>);
  registry.add_filter("sort", sort);
  registry.add_filter("dictsort", dictsort);
  registry.add_filter("items", items);
  registry.add_filter("reverse", reverse);
  registry.add_filter("join", join);
  registry.add_filter("list", list);
  registry.add_filter("batch", batch);
  registry.add_filter("slice", slice);
  registry.add_filter("sum", sum);
  registry.add_filter("unique", unique);
  registry.add_filter("chain", chain);
  registry.add_filter("zip", zip);
}

}  // namespace jinja::builtins

namespace jinja {

// Registers every builtin filter group through its own registration function.
void register_filters(Registry& registry) {
  builtins::register_string_filters(registry);
  builtins::register_number_filters(registry);
  builtins::register_select_filters(registry);
  builtins::register_sequence_filters(registry);
}

}  // namespace jinja
