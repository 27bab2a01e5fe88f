// Helpers shared by the builtin filters, tests and methods: argument conversion, iteration,
// attribute paths, ordering and UTF-8 text.
#pragma once

#include <compare>
#include <utility>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "builtins/registry.hpp"
#include "state.hpp"

namespace jinja::builtins {

using Result = std::expected<Value, Error>;
using Check = std::expected<bool, Error>;
using Items = std::expected<std::vector<Value>, Error>;

inline std::unexpected<Error> pass(const Error& e) { return std::unexpected(e); }

// The elements a filter works on: a sequence's items, a map's keys, a string's characters;
// none gives nothing. Undefined fails as undefined, other kinds as not iterable.
[[nodiscard]] Items items_of(const State& state, const Value& v);

// The same elements, borrowing a sequence's items instead of copying them.
class ItemsView {
 public:
  static ItemsView borrow(std::span<const Value> items) { return ItemsView(items, {}, true); }
  static ItemsView own(std::vector<Value> items) { return ItemsView({}, std::move(items), false); }
  ItemsView(const ItemsView&) = delete;
  ItemsView(ItemsView&& other) noexcept
      : borrowed_(other.borrowed_), owned_(std::move(other.owned_)), is_borrowed_(other.is_borrowed_) {}
  std::span<const Value> get() const { return is_borrowed_ ? borrowed_ : std::span<const Value>(owned_); }

 private:
  ItemsView(std::span<const Value> borrowed, std::vector<Value> owned, bool is_borrowed)
      : borrowed_(borrowed), owned_(std::move(owned)), is_borrowed_(is_borrowed) {}
  std::span<const Value> borrowed_;
  std::vector<Value> owned_;
  bool is_borrowed_ = false;
};
[[nodiscard]] std::expected<ItemsView, Error> view_items(const State& state, const Value& v);

// The text of a defined value (strings as they are, other values as they print).
[[nodiscard]] std::expected<std::string, Error> text_of(const State& state, const Value& v);

// An integer argument (bools count as 0/1, integral floats are refused like other kinds).
[[nodiscard]] std::expected<std::int64_t, Error> int_arg(const Value& v, std::string_view what);
// A count argument: a non-negative integer.
[[nodiscard]] std::expected<std::size_t, Error> count_arg(const Value& v, std::string_view what);
// A boolean flag: absent -> fallback, otherwise its truth.
bool flag_arg(const Value& v, bool fallback);

// Looks up `path` in `item`: a string of dot-separated segments (a segment of digits indexes
// a sequence), or an integer index. Undefined when any step is missing.
Value lookup_path(const State& state, const Value& item, const Value& path);

// The order by which sort, dictsort, min, max, unique and groupby compare keys: compare_values,
// with strings case-folded unless case-sensitive (inside sequences too). Folding happens while
// comparing, a character at a time, so that no folded copy of a long key is ever built.
// Every comparison is charged at what it reads; once the render's work is spent each answers
// "equal", which ends any sort quickly, and settle() reports the error.
class KeyOrder {
 public:
  KeyOrder(const State& state, bool case_sensitive)
      : state_(state), case_sensitive_(case_sensitive), cost_(state.compare_cost()) {}
  std::strong_ordering compare(const Value& a, const Value& b);
  bool less(const Value& a, const Value& b) { return compare(a, b) < 0; }
  // Charges the comparisons made so far.
  [[nodiscard]] std::expected<void, Error> settle();

 private:
  const State& state_;
  bool case_sensitive_;
  CompareCost cost_;
};

// UTF-8 text.
// Changing the case of a text: a few work units an ASCII byte, many more for other characters,
// which are looked up in the Unicode tables (and a sigma at its neighbours). Charged by the
// filters and methods on top of reading and building the text.
inline constexpr std::uint64_t kCaseWork = 4;
inline constexpr std::uint64_t kUnicodeCaseWork = 40;
std::uint64_t case_work(std::string_view s);
std::size_t non_ascii_bytes(std::string_view s);
std::vector<std::string_view> characters_of(std::string_view s);
// The same for ASCII text, written to `out` (as many bytes as `s` has).
void lower_ascii(std::string_view s, char* out);
void upper_ascii(std::string_view s, char* out);
void title_ascii(std::string_view s, char* out);
// A case filter of the standard set that maps ASCII text byte for byte (lower, upper, title):
// the mapping, and whether its result keeps the safe mark of its operand. An output of such a
// filter writes the changed text straight into the output (State::write_case_filtered); the
// filter charges the same work. `map` is null for every other filter.
struct AsciiCaseFilter {
  void (*map)(std::string_view s, char* out) = nullptr;
  bool keeps_safe = false;
};
AsciiCaseFilter ascii_case_filter(BuiltinFilter fn);
std::string lower_text(std::string_view s);
std::string upper_text(std::string_view s);
std::string title_text(std::string_view s);       // word starts upper, the rest lower
std::string capitalize_text(std::string_view s);  // first character title case, rest lower
bool is_space_char(std::string_view ch);          // one UTF-8 character
// Strips characters of `chars` (white space when `chars` is null) from the chosen ends.
// Gathers the characters of `chars` first: callers charge that with charge_strip_set.
[[nodiscard]] std::expected<void, Error> charge_strip_set(const State& state, std::string_view chars);
std::string_view strip_text(std::string_view s, const std::string_view* chars, bool left,
                            bool right);
// Python's str.split: by white space when `sep` is null, else by `sep`; `max_splits` < 0
// means no limit. An empty separator splits around every character.
std::vector<Value> split_text(std::string_view s, const std::string_view* sep,
                              std::int64_t max_splits);
// Replaces up to `count` (< 0: all) occurrences; an empty `from` inserts between characters.
[[nodiscard]] std::expected<std::string, Error> replace_text(const State& state, std::string_view s,
                                               std::string_view from, std::string_view to,
                                               std::int64_t count);
// A string value that keeps the safe marker of `source`.
Value keep_safe(const Value& source, std::string text);

// printf-style formatting (`format` filter) and Python's str.format.
[[nodiscard]] Result printf_format(const State& state, std::string_view fmt, std::span<const Value> args,
                     const Value& named);
[[nodiscard]] Result python_format(const State& state, std::string_view fmt, std::span<const Value> args,
                     std::span<const Kwarg> named);

// Groups of the standard set.
void register_string_filters(Registry& registry);
void register_sequence_filters(Registry& registry);
void register_select_filters(Registry& registry);
void register_number_filters(Registry& registry);

}  // namespace jinja::builtins
