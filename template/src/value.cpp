#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <span>

#include "error_util.hpp"
#include "value.hpp"

namespace jinja {

namespace {

__extension__ typedef __int128 Int128;

bool integral(const Value& v, Int128& out) {
  switch (v.kind()) {
    case Value::Kind::Bool: out = v.as_bool() ? 1 : 0; return true;
    case Value::Kind::Int: out = v.as_int(); return true;
    case Value::Kind::UInt: out = v.as_uint(); return true;
    default: return false;
  }
}

int rank(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Undefined: return 0;
    case Value::Kind::None: return 1;
    case Value::Kind::Bool:
    case Value::Kind::Int:
    case Value::Kind::UInt:
    case Value::Kind::Float: return 2;
    case Value::Kind::String: return 3;
    case Value::Kind::Seq: return 4;
    case Value::Kind::Map: return 5;
    case Value::Kind::Object: return as_object(v)->entries() ? 5 : 6;
  }
  return 6;
}

std::optional<Value::EntryView> entries_of(const Value& v) {
  if (v.kind() == Value::Kind::Map) return v.as_map();
  if (const Object* o = as_object(v)) return o->entries();
  return std::nullopt;
}

std::strong_ordering compare_numbers(const Value& a, const Value& b) {
  Int128 x, y;
  if (integral(a, x) && integral(b, y)) return x <=> y;
  double p = to_double(a), q = to_double(b);
  if (p < q) return std::strong_ordering::less;
  if (p > q) return std::strong_ordering::greater;
  if (p == q) return std::strong_ordering::equal;
  // NaN sorts after every number and equal to itself, to keep the order total.
  bool pn = std::isnan(p), qn = std::isnan(q);
  return pn == qn ? std::strong_ordering::equal
                  : (pn ? std::strong_ordering::greater : std::strong_ordering::less);
}

}  // namespace

Value::Block* Value::Block::make(Kind kind, std::size_t capacity, Pool* pool) {
  std::size_t unit = 1;
  switch (kind) {
    case Kind::Seq: unit = sizeof(Value); break;
    case Kind::Map: unit = sizeof(Entry); break;
    case Kind::Object: unit = sizeof(std::shared_ptr<const Object>); break;
    default: break;
  }
  const std::size_t bytes = sizeof(Block) + capacity * unit;
  if (void* carved = pool ? pool->take(bytes) : nullptr) {
    Block* block = new (carved) Block(kind);
    block->chunk_offset =
        static_cast<std::uint32_t>(static_cast<char*>(carved) - static_cast<char*>(pool->chunk_));
    return block;
  }
  return new (::operator new(bytes)) Block(kind);
}

namespace {

// A pool's chunk: this header, then the blocks carved from it.
struct alignas(std::max_align_t) PoolChunk {
  std::uint32_t bytes;       // its size, header included
  std::uint32_t live = 0;    // blocks carved from it and not yet freed
  bool retired = false;      // its pool carves no more from it
};
constexpr std::uint32_t kChunkBytes = std::uint32_t{32} << 10;
// A pool's first chunk is small, so that a small document (a dozen records) takes one
// allocation for its containers and no more memory than it needs; a document that outgrows
// it goes on in full chunks.
constexpr std::uint32_t kFirstChunkBytes = std::uint32_t{4} << 10;
// Blocks larger than this, and a pool's first (a one-container document's), are allocations
// of their own.
constexpr std::size_t kLargestPooled = 1 << 10;
constexpr std::size_t kUnpooledFirst = 1;

}  // namespace

void* Value::Pool::take(std::size_t bytes) {
  bytes = (bytes + alignof(Value) - 1) & ~(alignof(Value) - 1);
  if (bytes > kLargestPooled || ++blocks_ <= kUnpooledFirst) return nullptr;
  if (!chunk_ || used_ + bytes > static_cast<PoolChunk*>(chunk_)->bytes) {
    const std::uint32_t size = used_ == 0 ? kFirstChunkBytes : kChunkBytes;  // 0: none yet
    retire();
    chunk_ = new (::operator new(size)) PoolChunk{.bytes = size};
    used_ = sizeof(PoolChunk);
  }
  void* at = static_cast<char*>(chunk_) + used_;
  used_ += bytes;
  ++static_cast<PoolChunk*>(chunk_)->live;
  return at;
}

void Value::Pool::retire() noexcept {
  auto* chunk = static_cast<PoolChunk*>(std::exchange(chunk_, nullptr));
  if (!chunk) return;
  chunk->retired = true;
  if (chunk->live == 0) ::operator delete(chunk);
}

Value::Pool::~Pool() { retire(); }

void Value::Block::destroy(Block* block) noexcept {
  switch (block->kind) {
    // Items that hold no block of their own need no visit.
    case Kind::Seq:
      if (block->holds_blocks) std::destroy_n(block->items(), block->size);
      break;
    case Kind::Map:
      if (block->holds_blocks) std::destroy_n(block->entries(), block->size);
      break;
    case Kind::Object: std::destroy_at(&block->object()); break;
    default: break;
  }
  const std::uint32_t offset = block->chunk_offset;
  block->~Block();
  if (offset == 0) {
    ::operator delete(block);
    return;
  }
  auto* chunk = reinterpret_cast<PoolChunk*>(reinterpret_cast<char*>(block) - offset);
  if (--chunk->live == 0 && chunk->retired) ::operator delete(chunk);
}

void Value::retain(Block* block) noexcept { ++block->refs; }
void Value::release(Block* block) noexcept {
  if (--block->refs == 0) Block::destroy(block);
}

Value ValueAccess::make_object(std::shared_ptr<const Object> object) {
  Value v;
  v.adopt(Value::Kind::Object, Value::Block::make(Value::Kind::Object, 1));
  new (&v.r_.fixed.heap->object()) std::shared_ptr<const Object>(std::move(object));
  v.r_.fixed.heap->size = 1;
  return v;
}

Value Value::none() {
  Value v;
  v.r_.fixed.kind = Kind::None;
  return v;
}
Value Value::from_bool(bool b) {
  Value v;
  v.r_.fixed.kind = Kind::Bool;
  v.r_.fixed.scalar.b = b;
  return v;
}
Value Value::from_int(std::int64_t i) {
  Value v;
  v.r_.fixed.kind = Kind::Int;
  v.r_.fixed.scalar.i = i;
  return v;
}
Value Value::from_uint(std::uint64_t u) {
  // Integers that fit the signed range are stored signed, so that equal numbers have one form.
  if (u <= static_cast<std::uint64_t>(INT64_MAX)) return from_int(static_cast<std::int64_t>(u));
  Value v;
  v.r_.fixed.kind = Kind::UInt;
  v.r_.fixed.scalar.u = u;
  return v;
}
Value Value::from_float(double d) {
  Value v;
  v.r_.fixed.kind = Kind::Float;
  v.r_.fixed.scalar.f = d;
  return v;
}
Value Value::from_long_string(std::string_view s, bool safe) {
  // One block with its reference count: one allocation per string.
  return ValueAccess::make_string(s.size(), safe,
                                  [s](char* out) { std::memcpy(out, s.data(), s.size()); });
}
Value Value::from_seq(std::vector<Value> items) {
  Builder builder = Builder::seq(items.size());
  for (Value& item : items) builder.push(std::move(item));
  return builder.finish();
}
namespace {

// Orders entries by key and drops all but the last of equal keys, where `less` orders two
// entries by their keys' bytes: no value comparisons and no sort buffer. Insertion sort is
// stable (the last of equal keys stays last) and fast for the few keys a map usually has; a
// long map uses stable_sort. Returns the end of the entries kept.
template <class It, class Less>
It sort_unique(It begin, It end, Less less) {
  using Entry = std::iter_value_t<It>;
  if (end - begin < 2) return end;
  if (end - begin > 32) {
    std::stable_sort(begin, end, less);
  } else {
    for (auto it = begin + 1; it < end; ++it) {
      if (!less(*it, *(it - 1))) continue;
      Entry moved = std::move(*it);
      auto hole = it;
      for (; hole != begin && less(moved, *(hole - 1)); --hole) *hole = std::move(*(hole - 1));
      *hole = std::move(moved);
    }
  }
  auto out = begin;
  for (auto it = begin; it != end; ++it) {
    auto next = it + 1;
    if (next != end && !less(*it, *next)) continue;  // equal keys: a later key wins
    if (out != it) *out = std::move(*it);
    ++out;
  }
  return out;
}

// The same for a vector, where `key` gives the bytes of an entry's key; sorts only when the
// entries are out of order.
template <class Entry, class Key>
void sort_unique_by_key(std::vector<Entry>& entries, Key key) {
  auto less = [&key](const Entry& a, const Entry& b) { return key(a) < key(b); };
  if (std::is_sorted(entries.begin(), entries.end(), less) &&
      std::adjacent_find(entries.begin(), entries.end(),
                         [&key](const Entry& a, const Entry& b) { return key(a) == key(b); }) ==
          entries.end()) {
    return;
  }
  entries.erase(sort_unique(entries.begin(), entries.end(), less), entries.end());
}

// A string value's first eight bytes as one big-endian number, zero past its end: two keys
// whose numbers differ are ordered by them as by their bytes. Eight bytes can be read from
// any string value: a short one reads within the handle's inline room (kInlineString > 8),
// a long one is longer than that room.
[[gnu::always_inline]] inline std::uint64_t leading_bytes(const Value& key) {
  const std::string_view s = key.as_string();
  std::uint64_t word;
  std::memcpy(&word, s.data(), sizeof word);
  if constexpr (std::endian::native == std::endian::little) word = std::byteswap(word);
  if (s.size() >= 8) return word;
  return s.empty() ? 0 : word & (~std::uint64_t{0} << (8 * (8 - s.size())));
}

// Orders string keys by bytes, mostly from their leading eight alone.
[[gnu::always_inline]] inline bool key_less(const Value& a, const Value& b) {
  const std::uint64_t x = leading_bytes(a), y = leading_bytes(b);
  if (x != y) return x < y;
  return a.as_string() < b.as_string();
}

// Maps up to this many entries are sorted through a table of their keys' leading bytes.
constexpr std::size_t kSmallMap = 32;

// sort_unique for a few string-keyed entries: a table of (leading bytes, position) is sorted
// instead of the entries (an insertion sort on numbers, stable, so the last of equal keys
// stays last), then each entry moves once to its place through a buffer. `leads` holds each
// key's leading bytes (read while the map was found out of order).
Value::Entry* sort_unique_small(Value::Entry* first, Value::Entry* last,
                                const std::uint64_t* leads) {
  struct Key {
    std::uint64_t lead;
    std::size_t at;
  };
  const std::size_t n = static_cast<std::size_t>(last - first);
  Key keys[kSmallMap];
  const auto less = [first](const Key& a, const Key& b) {
    if (a.lead != b.lead) return a.lead < b.lead;
    return first[a.at].first.as_string() < first[b.at].first.as_string();
  };
  for (std::size_t i = 0; i < n; ++i) {
    Key key{leads[i], i};
    std::size_t hole = i;
    for (; hole > 0 && less(key, keys[hole - 1]); --hole) keys[hole] = keys[hole - 1];
    keys[hole] = key;
  }
  // Entries move as bytes: a value handle holds no pointer into itself, so its bytes may
  // move to another place and live on there (no move, no destructor of the old place).
  alignas(Value::Entry) unsigned char room[kSmallMap * sizeof(Value::Entry)];
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    Value::Entry* entry = first + keys[i].at;
    // Equal keys: the later one (next in the table) wins.
    if (i + 1 < n && !less(keys[i], keys[i + 1])) {
      std::destroy_at(entry);
      continue;
    }
    std::memcpy(room + kept++ * sizeof(Value::Entry), static_cast<void*>(entry),
                sizeof(Value::Entry));
  }
  std::memcpy(static_cast<void*>(first), room, kept * sizeof(Value::Entry));
  return first + kept;  // past it: entries already destroyed
}

// Orders a map block's entries by key and drops all but the last of equal keys, and measures
// its shape, when every key is a string (as the keys of records are); false, and the entries
// left as they are, otherwise. Records mostly list their keys in order already: one pass finds
// that out and measures the shape, reading each key's leading bytes once.
bool sort_string_keys(Value::Block& block, ValueAccess::Shape& shape) {
  Value::Entry* first = block.entries();
  Value::Entry* last = first + block.size;
  bool ordered = true;
  std::uint64_t previous = 0;
  const bool small = block.size <= kSmallMap;
  std::uint64_t leads[kSmallMap];  // a small map's keys' leading bytes, kept for its sort
  for (Value::Entry* e = first; e != last; ++e) {
    if (e->first.kind() != Value::Kind::String) return false;
    const std::uint64_t lead = leading_bytes(e->first);
    if (small) leads[e - first] = lead;
    if (e != first && ordered) {
      ordered = previous < lead ||
                (previous == lead && (e - 1)->first.as_string() < e->first.as_string());
    }
    previous = lead;
    shape.add(e->first);
    shape.add(e->second);
  }
  if (ordered) return true;
  Value::Entry* kept = nullptr;
  if (small) {
    kept = sort_unique_small(first, last, leads);
  } else {
    kept = sort_unique(first, last, [](const Value::Entry& a, const Value::Entry& b) {
      return key_less(a.first, b.first);
    });
    std::destroy(kept, last);  // moved from
  }
  if (kept != last) {
    // Equal keys were dropped: measure what is kept.
    block.size = static_cast<std::size_t>(kept - first);
    shape = {};
    for (const auto& [key, item] : std::span(first, block.size)) {
      shape.add(key);
      shape.add(item);
    }
  }
  return true;
}

}  // namespace

Value Value::from_map(std::vector<std::pair<std::string, Value>> entries) {
  sort_unique_by_key(entries, [](const auto& e) { return std::string_view(e.first); });
  Entries converted;
  converted.reserve(entries.size());
  for (auto& [key, item] : entries) converted.emplace_back(from_string(key), std::move(item));
  return ValueAccess::make_sorted_map(std::move(converted));
}

Value Value::from_string_keyed(Entries entries) {
  const bool all_strings = std::ranges::all_of(
      entries, [](const auto& e) { return e.first.kind() == Kind::String; });
  if (!all_strings) return make_map(std::move(entries));
  sort_unique_by_key(entries, [](const auto& e) { return e.first.as_string(); });
  return ValueAccess::make_sorted_map(std::move(entries));
}

std::string_view Value::long_string() const { return {r_.fixed.heap->chars(), r_.fixed.heap->size}; }
std::span<const Value> Value::as_seq() const {
  if (kind() != Kind::Seq) return {};
  return {r_.fixed.heap->items(), r_.fixed.heap->size};
}
Value::EntryView Value::as_map() const {
  if (kind() != Kind::Map) return {};
  return {r_.fixed.heap->entries(), r_.fixed.heap->size};
}

Value::Builder::Builder(Kind kind, std::size_t capacity, Pool* pool)
    : kind_(kind), capacity_(capacity), block_(Block::make(kind, capacity, pool)),
      slots_(block_->items()) {}
// A converted document makes a block per container: its making (carving from the pool) is
// inlined here rather than called.
[[gnu::flatten]] Value::Builder Value::Builder::seq(std::size_t capacity, Pool* pool) {
  return Builder(Kind::Seq, capacity, pool);
}
[[gnu::flatten]] Value::Builder Value::Builder::map(std::size_t capacity, Pool* pool) {
  return Builder(Kind::Map, capacity, pool);
}
Value::Builder::Builder(Builder&& other) noexcept
    : kind_(other.kind_), ordered_(other.ordered_), plain_(other.plain_),
      last_order_(other.last_order_), size_(std::exchange(other.size_, 0)),
      capacity_(other.capacity_), block_(std::exchange(other.block_, nullptr)),
      slots_(other.slots_) {}
void Value::Builder::abandon() noexcept {
  block_->size = size_;
  Block::destroy(std::exchange(block_, nullptr));
}
void Value::Builder::grow() {
  capacity_ = std::max<std::size_t>(8, capacity_ * 2);
  Block* bigger = Block::make(kind_, capacity_);
  if (kind_ == Kind::Seq) {
    std::uninitialized_move_n(block_->items(), size_, bigger->items());
  } else {
    std::uninitialized_move_n(block_->entries(), size_, bigger->entries());
  }
  block_->size = size_;
  Block::destroy(block_);
  block_ = bigger;
  slots_ = bigger->items();
}

MapKey::MapKey(std::string_view text)
    : text_(Value::from_string(text)), order_(leading_bytes(text_)) {}

namespace {

// A map block whose keys were not seen to arrive in order: sorted and measured, or, with keys
// other than strings (rare), sorted by value order through a vector into a map of its own.
[[gnu::noinline]] Value finish_unordered(Value::Block* b) {
  ValueAccess::Shape shape;
  if (!sort_string_keys(*b, shape)) {
    Value::Entry* first = b->entries();
    Value::Entries entries(std::make_move_iterator(first),
                           std::make_move_iterator(first + b->size));
    Value::Block::destroy(b);
    return make_map(std::move(entries));
  }
  shape.store(*b);
  return ValueAccess::adopt(Value::Kind::Map, b);
}

// A sequence or an ordered map some of whose items hold blocks: measured item by item.
[[gnu::noinline]] Value finish_measured(Value::Kind kind, Value::Block* b) {
  ValueAccess::Shape shape;
  if (kind == Value::Kind::Seq) {
    for (const Value& item : std::span(b->items(), b->size)) shape.add(item);
  } else {
    for (const auto& [key, item] : std::span(b->entries(), b->size)) {
      shape.add(key);
      shape.add(item);
    }
  }
  shape.store(*b);
  return ValueAccess::adopt(kind, b);
}

}  // namespace

Value Value::Builder::finish() {
  Block* b = std::exchange(block_, nullptr);
  b->size = std::exchange(size_, 0);
  if (kind_ == Kind::Map && !ordered_) return finish_unordered(b);
  if (!plain_) return finish_measured(kind_, b);
  // Items that hold no block weigh one each, keys included.
  ValueAccess::Shape shape;
  shape.weight += kind_ == Kind::Map ? 2 * b->size : b->size;
  shape.store(*b);
  return ValueAccess::adopt(kind_, b);
}

Value ValueAccess::make_sorted_map(Value::Entries entries) {
  Value v;
  Value::Block* block = Value::Block::make(Value::Kind::Map, entries.size());
  v.adopt(Value::Kind::Map, block);
  ValueAccess::Shape shape;
  Value::Entry* out = block->entries();
  for (auto& entry : entries) {
    shape.add(entry.first);
    shape.add(entry.second);
    new (out++) Value::Entry(std::move(entry));
    ++block->size;
  }
  shape.store(*block);
  return v;
}

bool holds_taint(const Value& v) {
  if (v.is_tainted()) return true;
  // Marks are set where values are derived, so only a namespace can turn tainted later.
  if (!ValueAccess::holds_namespace(v)) return false;
  switch (v.kind()) {
    case Value::Kind::Object: return as_object(v)->holds_taint();
    case Value::Kind::Seq:
      return std::ranges::any_of(v.as_seq(), [](const Value& item) { return holds_taint(item); });
    case Value::Kind::Map:
      return std::ranges::any_of(v.as_map(), [](const auto& entry) {
        return holds_taint(entry.first) || holds_taint(entry.second);
      });
    default: return false;
  }
}

Value ValueAccess::make_tuple(std::vector<Value> items) {
  Value v = Value::from_seq(std::move(items));
  v.r_.fixed.marks |= Value::kTuple;
  return v;
}

Value make_map(Value::Entries entries) {
  CompareCost unbounded;
  return make_map(std::move(entries), unbounded);
}

Value make_map(Value::Entries entries, CompareCost& cost) {
  // Once the budget is spent every key compares equal, which ends the sort quickly; the caller
  // fails on the charge and the map is dropped.
  auto less = [&cost](const std::pair<Value, Value>& a, const std::pair<Value, Value>& b) {
    return !cost.exhausted() && compare_values(a.first, b.first, cost) < 0;
  };
  // Stable sort keeps the source order of equal keys, so the last one can win.
  if (!std::is_sorted(entries.begin(), entries.end(), less)) {
    std::stable_sort(entries.begin(), entries.end(), less);
  }
  auto out = entries.begin();
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    auto next = it + 1;
    if (next != entries.end() && compare_values(it->first, next->first, cost) == 0) continue;
    if (out != it) *out = std::move(*it);
    ++out;
  }
  entries.erase(out, entries.end());
  return ValueAccess::make_sorted_map(std::move(entries));
}

Value map_get(const Value& map, std::string_view key) {
  auto entries = entries_of(map);
  if (!entries) return {};
  const Value* found = entries_find(*entries, key);
  return found ? *found : Value();
}

const Value* entries_find(Value::EntryView entries, std::string_view key) {
  // A record has a few keys: a scan that compares lengths first beats a binary search.
  if (entries.size() <= 8) {
    for (const auto& [k, item] : entries) {
      if (k.kind() == Value::Kind::String && same_text(k.as_string(), key)) return &item;
    }
    return nullptr;
  }
  // String keys sit together in the order; search them by bytes.
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const std::pair<Value, Value>& e, std::string_view k) {
                               int r = rank(e.first);
                               if (r != 3) return r < 3;
                               return e.first.as_string() < k;
                             });
  if (it != entries.end() && it->first.kind() == Value::Kind::String &&
      it->first.as_string() == key) {
    return &it->second;
  }
  return nullptr;
}

Value map_get(const Value& map, const Value& key) {
  CompareCost unbounded;
  return map_get(map, key, unbounded);
}

Value map_get(const Value& map, const Value& key, CompareCost& cost) {
  auto entries = entries_of(map);
  if (!entries) return {};
  auto it = std::lower_bound(entries->begin(), entries->end(), key,
                             [&cost](const std::pair<Value, Value>& e, const Value& k) {
                               return !cost.exhausted() && compare_values(e.first, k, cost) < 0;
                             });
  if (it != entries->end() && compare_values(it->first, key, cost) == 0) return it->second;
  return {};
}

std::string_view kind_name(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Undefined: return "undefined";
    case Value::Kind::None: return "none";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::Int:
    case Value::Kind::UInt:
    case Value::Kind::Float: return "number";
    case Value::Kind::String: return "string";
    case Value::Kind::Seq: return "sequence";
    case Value::Kind::Map: return "map";
    case Value::Kind::Object: return as_object(v)->type_name();
  }
  return "value";
}

bool is_number(const Value& v) {
  auto k = v.kind();
  return k == Value::Kind::Int || k == Value::Kind::UInt || k == Value::Kind::Float;
}
bool is_integer(const Value& v) {
  return v.kind() == Value::Kind::Int || v.kind() == Value::Kind::UInt;
}

double to_double(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Bool: return v.as_bool() ? 1.0 : 0.0;
    case Value::Kind::Int: return static_cast<double>(v.as_int());
    case Value::Kind::UInt: return static_cast<double>(v.as_uint());
    case Value::Kind::Float: return v.as_float();
    default: return 0.0;
  }
}

bool is_truthy(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Undefined:
    case Value::Kind::None: return false;
    case Value::Kind::Bool: return v.as_bool();
    case Value::Kind::Int: return v.as_int() != 0;
    case Value::Kind::UInt: return v.as_uint() != 0;
    case Value::Kind::Float: return v.as_float() != 0.0;
    case Value::Kind::String: return !v.as_string().empty();
    case Value::Kind::Seq: return !v.as_seq().empty();
    case Value::Kind::Map: return !v.as_map().empty();
    case Value::Kind::Object: {
      auto e = as_object(v)->entries();
      return !e || !e->empty();
    }
  }
  return false;
}

bool values_equal(const Value& a, const Value& b) {
  CompareCost unbounded;
  return values_equal(a, b, unbounded);
}

bool values_equal(const Value& a, const Value& b, CompareCost& cost) {
  return rank(a) == rank(b) && compare_values(a, b, cost) == 0;
}

std::strong_ordering compare_values(const Value& a, const Value& b) {
  CompareCost unbounded;
  return compare_values(a, b, unbounded);
}

std::strong_ordering compare_bytes(std::string_view a, std::string_view b, CompareCost& cost) {
  // Growing chunks: short strings that differ early cost what they read, long equal prefixes
  // are read at memcmp's speed, and the budget is looked at between chunks.
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t chunk = 16;
  for (std::size_t at = 0; at < n; at += chunk, chunk = std::min<std::size_t>(chunk * 2, 1 << 16)) {
    const std::size_t len = std::min(chunk, n - at);
    cost.spent += len;
    if (int c = std::memcmp(a.data() + at, b.data() + at, len); c != 0) return c <=> 0;
    if (cost.exhausted()) return std::strong_ordering::equal;
  }
  cost.spent += 1;
  return a.size() <=> b.size();
}

std::strong_ordering compare_values(const Value& a, const Value& b, CompareCost& cost) {
  int ra = rank(a), rb = rank(b);
  if (ra != rb) return ra <=> rb;
  // Shared payloads are equal without a walk (values are immutable; a namespace is itself).
  if (ra >= 3 && ValueAccess::same_payload(a, b)) return std::strong_ordering::equal;
  switch (ra) {
    case 2: return compare_numbers(a, b);
    case 3: return compare_bytes(a.as_string(), b.as_string(), cost);
    case 4: {
      const auto& x = a.as_seq();
      const auto& y = b.as_seq();
      for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
        cost.spent += kCompareElementWork;
        if (auto c = compare_values(x[i], y[i], cost); c != 0) return c;
        if (cost.exhausted()) return std::strong_ordering::equal;
      }
      return x.size() <=> y.size();
    }
    case 5: {
      const Value::EntryView x = *entries_of(a);
      const Value::EntryView y = *entries_of(b);
      for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
        cost.spent += 2 * kCompareElementWork;
        if (auto c = compare_values(x[i].first, y[i].first, cost); c != 0) return c;
        if (auto c = compare_values(x[i].second, y[i].second, cost); c != 0) return c;
        if (cost.exhausted()) return std::strong_ordering::equal;
      }
      return x.size() <=> y.size();
    }
    case 6: {
      auto pa = reinterpret_cast<std::uintptr_t>(as_object(a));
      auto pb = reinterpret_cast<std::uintptr_t>(as_object(b));
      return pa <=> pb;
    }
    default: return std::strong_ordering::equal;
  }
}

std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

namespace {

// Two-way string matching (Crochemore and Perrin): the needle is split at a critical
// factorisation, its right half matched left to right and its left half right to left, so
// that each mismatch shifts the needle far enough for the search to read every haystack byte
// at most twice, with no table and no allocation. A naive search or a skip-table one reads the
// haystack up to once per needle byte on adversarial texts.

// The start of the longer of the two maximal suffixes (under the byte order and its reverse)
// and the period of the suffix chosen.
std::size_t critical_factorization(std::string_view needle, std::size_t& period) {
  const std::size_t m = needle.size();
  if (m < 3) {
    period = 1;
    return m - 1;
  }
  auto maximal_suffix = [&](bool reversed, std::size_t& p) {
    std::size_t suffix = SIZE_MAX;  // one before the suffix start; wraps to 0 below
    std::size_t j = 0, k = 1;
    p = 1;
    while (j + k < m) {
      unsigned char a = static_cast<unsigned char>(needle[j + k]);
      unsigned char b = static_cast<unsigned char>(needle[suffix + k]);
      if (reversed ? b < a : a < b) {
        j += k;
        k = 1;
        p = j - suffix;
      } else if (a == b) {
        if (k != p) {
          ++k;
        } else {
          j += p;
          k = 1;
        }
      } else {
        suffix = j++;
        k = p = 1;
      }
    }
    return suffix;
  };
  std::size_t forward_period, reverse_period;
  std::size_t forward = maximal_suffix(false, forward_period);
  std::size_t reverse = maximal_suffix(true, reverse_period);
  if (reverse + 1 < forward + 1) {
    period = forward_period;
    return forward + 1;
  }
  period = reverse_period;
  return reverse + 1;
}

std::size_t two_way(std::string_view hay, std::string_view needle) {
  const std::size_t m = needle.size(), n = hay.size();
  std::size_t period;
  const std::size_t suffix = critical_factorization(needle, period);
  auto same = [&](std::size_t i, std::size_t j) { return needle[i] == hay[i + j]; };
  if (std::memcmp(needle.data(), needle.data() + period, suffix) == 0) {
    // A periodic needle: after a full right-half match the left part already read is known to
    // repeat the period, so it is not read again.
    std::size_t memory = 0;
    for (std::size_t j = 0; j + m <= n;) {
      std::size_t i = std::max(suffix, memory);
      while (i < m && same(i, j)) ++i;
      if (i < m) {
        j += i - suffix + 1;
        memory = 0;
        continue;
      }
      i = suffix;
      while (i > memory && same(i - 1, j)) --i;
      if (i <= memory) return j;
      j += period;
      memory = m - period;
    }
    return std::string_view::npos;
  }
  // The halves differ: any mismatch in the left half shifts past the longer half.
  const std::size_t shift = std::max(suffix, m - suffix) + 1;
  for (std::size_t j = 0; j + m <= n;) {
    std::size_t i = suffix;
    while (i < m && same(i, j)) ++i;
    if (i < m) {
      j += i - suffix + 1;
      continue;
    }
    i = suffix;
    while (i > 0 && same(i - 1, j)) --i;
    if (i == 0) return j;
    j += shift;
  }
  return std::string_view::npos;
}

}  // namespace

std::size_t find_text(std::string_view haystack, std::string_view needle, std::size_t from) {
  if (from > haystack.size()) return std::string_view::npos;
  if (needle.empty()) return from;
  std::string_view rest = haystack.substr(from);
  if (needle.size() > rest.size()) return std::string_view::npos;
  if (needle.size() == 1) {
    const void* hit = std::memchr(rest.data(), needle[0], rest.size());
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - haystack.data())
               : std::string_view::npos;
  }
  std::size_t at = two_way(rest, needle);
  return at == std::string_view::npos ? at : from + at;
}

Value Object::get_attr(std::string_view) const { return {}; }
std::expected<void, Error> Object::set_attr(std::string_view, Value) const {
  return fail(ErrorKind::InvalidOperation,
              "can only assign to namespaces, not " + std::string(type_name()));
}
std::expected<Value, Error> Object::call(State&, Args&) const {
  return fail(ErrorKind::InvalidOperation, std::string(type_name()) + " is not callable");
}
std::expected<Value, Error> Object::call_method(State&, std::string_view name, Args&) const {
  return fail(ErrorKind::UnknownMethod,
              std::string(type_name()) + " has no method named " + std::string(name));
}

}  // namespace jinja
