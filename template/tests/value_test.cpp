// The value handle: strings on either side of the length kept inside the handle, and the marks
// the handle carries next to them.
#include "support.hpp"

#include <string>
#include <utility>
#include <vector>

namespace jinja::testing {
namespace {

// Lengths around the inline limit (22 bytes), where a string moves from the handle into a
// block of its own; every operation must see the same bytes either way.
const std::vector<std::size_t> kLengths = {0, 1, 7, 8, 9, 14, 15, 21, 22, 23, 24, 64};

std::string text_of(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

TEST(ValueStrings, KeepTheirBytesAndMarksThroughCopiesAndMoves) {
  for (std::size_t n : kLengths) {
    const std::string s = text_of(n);
    for (bool safe : {false, true}) {
      Value v = Value::from_string(s, safe);
      EXPECT_EQ(v.as_string(), s) << n;
      EXPECT_EQ(v.is_safe(), safe) << n;
      EXPECT_FALSE(v.is_tainted()) << n;

      Value marked = v.tainted();  // marks the copy only
      EXPECT_TRUE(marked.is_tainted()) << n;
      EXPECT_FALSE(v.is_tainted()) << n;
      EXPECT_EQ(marked.as_string(), s) << n;
      EXPECT_EQ(marked.is_safe(), safe) << n;

      Value copy = v;
      Value moved = std::move(v);
      EXPECT_EQ(copy.as_string(), s) << n;
      EXPECT_EQ(moved.as_string(), s) << n;
      Value assigned = Value::from_int(1);
      assigned = copy;  // over a number
      EXPECT_EQ(assigned.as_string(), s) << n;
      assigned = Value::from_seq({copy});  // over itself held in a list
      assigned = assigned.as_seq()[0];
      EXPECT_EQ(assigned.as_string(), s) << n;
      EXPECT_EQ(assigned.kind(), Value::Kind::String) << n;
    }
  }
}

// Concatenation, filters, comparison and map keys across the limit: a result of 22 bytes stays
// in the handle, one of 23 does not, and both print and compare by their bytes alone.
TEST(ValueStrings, ComputeAlikeOnEitherSideOfTheInlineLimit) {
  const Value ctx = Value::from_map({
      {"a", str(text_of(11))},          // 11 bytes
      {"b", str(text_of(11))},          // 11 + 11 = 22: inline
      {"c", str(text_of(12))},          // 12 + 11 = 23: a block
      {"long", str(text_of(11) + text_of(11) + "x")},  // a ~ b and one more byte
      {"keys", Value::from_map({{text_of(23), num(3)}, {text_of(22), num(2)}, {text_of(21), num(1)}})},
  });
  EXPECT_EQ(outcome("{{ a ~ b }}|{{ (a ~ b) | length }}", ctx),
            "ok:" + text_of(11) + text_of(11) + "|22");
  EXPECT_EQ(outcome("{{ (c ~ b) | upper | lower == c ~ b }}|{{ (c ~ b) | length }}", ctx),
            "ok:True|23");
  EXPECT_EQ(outcome("{{ (a ~ b) == long[:22] }} {{ long[:22] < long }} {{ long > a ~ b }}", ctx),
            "ok:True True True");
  EXPECT_EQ(outcome("{% for k, v in keys | dictsort %}{{ v }}{{ k | length }} {% endfor %}", ctx),
            "ok:121 222 323 ");
}

}  // namespace
}  // namespace jinja::testing
