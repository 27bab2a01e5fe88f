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

namespace jinja::testing {
namespace {

// Containers built with a pool outlive it; their blocks, freed in any order, give their chunks
// back (a leak or a use after free shows under the sanitizers), and their items stay intact.
TEST(ValuePool, ContainersOutliveThePoolInAnyOrder) {
  const std::string long_text(30, 'x');  // a block of its own inside each map
  std::vector<Value> kept;
  {
    Value::Pool pool;
    for (int i = 0; i < 3000; ++i) {
      auto map = Value::Builder::map(2, &pool);
      map.push(str("k"), num(i));
      map.push(str("a"), i % 2 ? str(long_text) : num(-i));  // out of order: sorted at finish
      kept.push_back(map.finish());
    }
    auto grown = Value::Builder::seq(1, &pool);  // outgrows its first block
    for (int i = 0; i < 100; ++i) grown.push(num(i));
    kept.push_back(grown.finish());
    auto dropped = Value::Builder::seq(4, &pool);  // never finished
    dropped.push(str(long_text));
  }
  for (std::size_t i = 1; i < kept.size(); i += 2) kept[i] = Value();
  for (std::size_t i = 0; i + 1 < kept.size(); i += 2) {
    const auto entries = kept[i].as_map();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].first.as_string(), "a");
    EXPECT_EQ(entries[0].second.as_int(), -static_cast<std::int64_t>(i));
    EXPECT_EQ(entries[1].second.as_int(), static_cast<std::int64_t>(i));
  }
  EXPECT_EQ(kept.back().as_seq().size(), 100u);
  EXPECT_EQ(kept.back().as_seq()[99].as_int(), 99);
}

}  // namespace
}  // namespace jinja::testing

#include "value.hpp"

namespace jinja::testing {
namespace {

// Maps built from prepared keys skip the sort when the keys' leading bytes show them in order;
// whatever the order (ties in the first eight bytes, duplicates, long keys and items), they
// must come out as the map built from plain entries: same entries in the same order, a later
// equal key winning, and the same measured shape.
TEST(ValueBuilder, PreparedKeysGiveTheMapPlainEntriesGive) {
  const std::string long_key = "a key well past the inline limit";
  const std::vector<std::vector<std::string>> cases = {
      {"a", "b", "c"},
      {"c", "a", "b"},
      {"customer_id", "customer_name"},  // equal leading eight bytes
      {"customer_name", "customer_id"},
      {"ab", "a", "ab"},  // a later equal key wins
      {"a", "a"},
      {"", "a", "a\x01"},
      {"a\x01", "a", ""},
      {long_key, "b", long_key + "!"},
      {},
  };
  for (const auto& keys : cases) {
    std::vector<std::pair<std::string, Value>> plain;
    std::vector<MapKey> prepared;
    for (const auto& key : keys) prepared.emplace_back(key);
    auto built = Value::Builder::map(1);  // grows past its first room
    for (std::size_t i = 0; i < keys.size(); ++i) {
      Value item = i % 2 ? str(long_key + std::to_string(i)) : num(static_cast<std::int64_t>(i));
      plain.emplace_back(keys[i], item);
      built.push(prepared[i], std::move(item));
    }
    const Value got = built.finish();
    const Value want = Value::from_map(plain);
    const std::string label = ::testing::PrintToString(keys);
    ASSERT_EQ(got.as_map().size(), want.as_map().size()) << label;
    for (std::size_t i = 0; i < want.as_map().size(); ++i) {
      EXPECT_EQ(got.as_map()[i].first.as_string(), want.as_map()[i].first.as_string()) << label;
      EXPECT_TRUE(values_equal(got.as_map()[i].second, want.as_map()[i].second)) << label;
    }
    EXPECT_EQ(ValueAccess::weight(got), ValueAccess::weight(want)) << label;
    EXPECT_EQ(ValueAccess::depth(got), ValueAccess::depth(want)) << label;
  }
}

}  // namespace
}  // namespace jinja::testing
