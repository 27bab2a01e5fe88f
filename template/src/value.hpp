// The engine's view of values: payload access, engine objects and the value operations the
// evaluator and the builtins share.
#pragma once

#include <jinja/jinja.hpp>

#include "limits.hpp"

#include <algorithm>
#include <compare>
#include <cstring>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jinja {

class State;
class Args;
class PrintLimit;

// An engine object: loop, namespace, callable global. Objects are shared by the values that
// hold them; a namespace is the one object whose attributes change after creation.
class Object {
 public:
  virtual ~Object() = default;
  // How the object is named in error details ("loop", "namespace", "function").
  virtual std::string_view type_name() const = 0;
  virtual void print(std::string& out, PrintLimit& limit) const = 0;
  // Undefined when the object has no such attribute.
  virtual Value get_attr(std::string_view name) const;
  [[nodiscard]] virtual std::expected<void, Error> set_attr(std::string_view name, Value value) const;
  [[nodiscard]] virtual std::expected<Value, Error> call(State& state, Args& args) const;
  [[nodiscard]] virtual std::expected<Value, Error> call_method(State& state, std::string_view name,
                                                  Args& args) const;
  // The entries a namespace iterates over and prints; null for other objects.
  virtual std::optional<Value::EntryView> entries() const { return std::nullopt; }
  // Whether the object prints tainted content (a namespace holding a tainted attribute).
  virtual bool holds_taint() const { return false; }
};

// The heap part of a long string, a container or an object: a header and its payload in one
// allocation. Payloads are immutable once built, so values share them by reference count
// (renders hold the interpreter lock and use no threads: a plain count serves).
struct Value::Block {
  std::uint32_t refs = 1;
  // Values inside when shared parts are counted each time (saturating), and the nesting depth
  // (saturating), so that the engine can refuse values that would recurse without bound,
  // form cycles or expand exponentially when printed or compared.
  std::uint32_t weight = 1;
  std::uint16_t depth = 0;
  Kind kind;
  bool holds_namespace : 1 = false;  // a namespace object is or sits inside this payload
  bool holds_loop : 1 = false;       // a loop object is or sits inside this payload
  // Some item of a Seq or Map holds a block (until the items are known, assume so): a payload
  // whose items hold none is freed without visiting them.
  bool holds_blocks : 1 = true;
  // A block carved from a pool's chunk: how far it lies from the chunk's start; 0 for a block
  // that is an allocation of its own.
  std::uint32_t chunk_offset = 0;
  std::size_t size = 0;              // String: bytes; Seq: items; Map: entries; Object: 1

  explicit Block(Kind k) : kind(k) {}
  char* chars() { return reinterpret_cast<char*>(this + 1); }
  Value* items() { return reinterpret_cast<Value*>(this + 1); }
  Entry* entries() { return reinterpret_cast<Entry*>(this + 1); }
  std::shared_ptr<const Object>& object() {
    return *reinterpret_cast<std::shared_ptr<const Object>*>(this + 1);
  }
  // A block of `kind` with room for `capacity` payload bytes / items / entries (size 0).
  static Block* make(Kind kind, std::size_t capacity, Pool* pool = nullptr);
  // Destroys the payload and frees the block.
  static void destroy(Block* block) noexcept;
};
static_assert(sizeof(Value::Block) % alignof(Value) == 0);
static_assert(sizeof(Value::Block) == 24, "the chunk offset fills the header's padding");

struct ValueAccess {
  static Value::Block* block(const Value& v) { return v.block(); }
  static Value make_object(std::shared_ptr<const Object> object);
  // A value holding `block` (its one reference), a payload of `kind` already built.
  static Value adopt(Value::Kind kind, Value::Block* block) {
    Value v;
    v.adopt(kind, block);
    return v;
  }
  // Copies up to the inline string size with a few word moves instead of a library call.
  [[gnu::always_inline]] static void copy_short(char* out, const char* in, std::size_t n) {
    Value::copy_short(out, in, n);
  }
  // A string of `size` bytes that `fill(char*)` writes in place: no text built first and
  // copied.
  template <class Fill>
  static Value make_string(std::size_t size, bool safe, Fill fill) {
    Value v;
    const std::uint8_t safe_mark = safe ? Value::kSafe : 0;
    if (size <= Value::kInlineString) {
      v.r_.text.kind = Value::Kind::String;
      v.r_.text.marks = static_cast<std::uint8_t>(safe_mark | size << Value::kInlineSizeShift);
      fill(v.r_.text.chars);
      return v;
    }
    v.adopt(Value::Kind::String, Value::Block::make(Value::Kind::String, size));
    v.r_.fixed.marks |= safe_mark;
    fill(v.r_.fixed.heap->chars());
    v.r_.fixed.heap->size = size;
    return v;
  }
  static Value make_namespace(std::shared_ptr<const Object> object) {
    Value v = make_object(std::move(object));
    v.r_.fixed.heap->holds_namespace = true;
    v.r_.fixed.heap->depth = 1;
    return v;
  }
  // A loop object: it owns its items and what `changed` keeps, so what holds it must not be
  // among them.
  static Value make_loop(std::shared_ptr<const Object> object) {
    Value v = make_object(std::move(object));
    v.r_.fixed.heap->holds_loop = true;
    v.r_.fixed.heap->depth = 1;
    return v;
  }
  // A map's entries, read without a call (Value::as_map for a value known to be a map).
  static Value::EntryView map_entries(const Value& v) {
    return {v.r_.fixed.heap->entries(), v.r_.fixed.heap->size};
  }
  static unsigned depth(const Value& v) { return v.owns_block() ? v.r_.fixed.heap->depth : 0; }
  static std::uint32_t weight(const Value& v) {
    return v.owns_block() ? v.r_.fixed.heap->weight : 1;
  }
  static bool holds_namespace(const Value& v) {
    return v.owns_block() && v.r_.fixed.heap->holds_namespace;
  }
  static bool holds_loop(const Value& v) { return v.owns_block() && v.r_.fixed.heap->holds_loop; }
  static void mark_tainted(Value& v) { v.r_.fixed.marks |= Value::kTainted; }
  static void clear_taint(Value& v) {
    v.r_.fixed.marks &= static_cast<std::uint8_t>(~Value::kTainted);
  }
  static bool same_payload(const Value& a, const Value& b) {
    return a.owns_block() && b.owns_block() && a.r_.fixed.heap == b.r_.fixed.heap;
  }
  // Accumulates the shape of a container from its elements.
  struct Shape {
    unsigned depth = 0;
    std::uint64_t weight = 1;
    bool ns = false;
    bool loop = false;
    bool blocks = false;
    void add(const Value& item) {
      if (!item.owns_block()) {
        weight += 1;
        return;
      }
      blocks = true;
      const Value::Block& b = *item.r_.fixed.heap;
      depth = std::max<unsigned>(depth, b.depth);
      weight += b.weight;
      // Or'ed without a branch: a container's items are measured one after another.
      ns |= b.holds_namespace;
      loop |= b.holds_loop;
    }
    void store(Value::Block& b) const {
      b.depth = static_cast<std::uint16_t>(std::min(depth + 1, 0xFFFFu));
      b.weight = static_cast<std::uint32_t>(std::min<std::uint64_t>(weight, 0xFFFFFFFFu));
      b.holds_namespace = ns;
      b.holds_loop = loop;
      b.holds_blocks = blocks;
    }
  };
  static const Object* object(const Value& v) {
    return v.kind() == Value::Kind::Object ? v.r_.fixed.heap->object().get() : nullptr;
  }
  // A sequence that prints as a tuple: `(1, 2)`.
  static Value make_tuple(std::vector<Value> items);
  static bool is_tuple(const Value& v) {
    return v.kind() == Value::Kind::Seq && (v.r_.fixed.marks & Value::kTuple);
  }
  // A (grouper, list) tuple of `groupby` whose two items are also attributes of those names.
  static Value make_group(Value grouper, Value list) {
    Value v = make_tuple({std::move(grouper), std::move(list)});
    v.r_.fixed.marks |= Value::kGroup;
    return v;
  }
  static bool is_group(const Value& v) { return is_tuple(v) && (v.r_.fixed.marks & Value::kGroup); }
  // Entries must already be sorted by key and free of duplicates.
  static Value make_sorted_map(Value::Entries entries);
};

inline const Object* as_object(const Value& v) { return ValueAccess::object(v); }
inline Value make_tuple(std::vector<Value> items) {
  return ValueAccess::make_tuple(std::move(items));
}
inline Value make_object(std::shared_ptr<const Object> o) {
  return ValueAccess::make_object(std::move(o));
}

// Whether printing `v` shows tainted content: its own mark, or a namespace inside it that has
// been given a tainted attribute since (a namespace changes after the values holding it).
bool holds_taint(const Value& v);

// Fails when a value is too deep or too large to be kept across statements (see limits.hpp).
[[nodiscard]] std::expected<void, Error> check_shape(const Value& v);

// Whether two texts are the same bytes. Names and keys are short: up to 16 bytes are compared
// with two overlapping loads from each side instead of a library call.
inline bool same_text(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  const auto differ = [&](auto word, std::size_t at) {
    decltype(word) x, y;
    std::memcpy(&x, p + at, sizeof x);
    std::memcpy(&y, q + at, sizeof y);
    return x != y;
  };
  if (n < 4) return n == 0 || (p[0] == q[0] && p[n / 2] == q[n / 2] && p[n - 1] == q[n - 1]);
  if (n < 8) return !differ(std::uint32_t{}, 0) && !differ(std::uint32_t{}, n - 4);
  if (n <= 16) return !differ(std::uint64_t{}, 0) && !differ(std::uint64_t{}, n - 8);
  return std::memcmp(p, q, n) == 0;
}

// Builds a map from entries in any order (any key kinds); for equal keys the later wins.
Value make_map(Value::Entries entries);
// The value stored under a string key, or undefined.
Value map_get(const Value& map, std::string_view key);
Value map_get(const Value& map, const Value& key);
const Value* entries_find(Value::EntryView entries, std::string_view key);

// The name of a value's kind in error details ("string", "number", "sequence", ...).
std::string_view kind_name(const Value& v);
bool is_number(const Value& v);
bool is_integer(const Value& v);  // Int or UInt (booleans are not integers)
// Numeric value as double (Bool counts as 0/1).
double to_double(const Value& v);
// Python-like truth of a defined value.
bool is_truthy(const Value& v);
// Equality across kinds: numbers compare by value, containers element by element.
bool values_equal(const Value& a, const Value& b);
// A total order: numbers by value, strings by bytes, sequences element-wise; different kinds
// by a fixed rank (none < bool/number < string < sequence < map < object).
std::strong_ordering compare_values(const Value& a, const Value& b);

// The work of comparing values, in the units of the render's work bound: the bytes of strings
// read up to where they differ, and the elements of containers walked. Comparing two large
// values can cost far more than their size suggests (a list of a million references to one
// long string), so a comparison stops as soon as `spent` passes `budget`; its answer is then
// meaningless and the caller fails on the charge.
struct CompareCost {
  std::uint64_t budget = UINT64_MAX;
  std::uint64_t spent = 0;
  bool exhausted() const { return spent > budget; }
};
// What one element of a container costs to visit while comparing.
inline constexpr std::uint64_t kCompareElementWork = 8;
std::strong_ordering compare_values(const Value& a, const Value& b, CompareCost& cost);
bool values_equal(const Value& a, const Value& b, CompareCost& cost);
// Orders two strings by bytes, charging what it reads up to where they differ.
std::strong_ordering compare_bytes(std::string_view a, std::string_view b, CompareCost& cost);
// The same as make_map, charging the key comparisons.
Value make_map(Value::Entries entries, CompareCost& cost);
// map_get for any key kind, charging the key comparisons.
Value map_get(const Value& map, const Value& key, CompareCost& cost);

// Where `needle` first occurs in `haystack` at or after `from`, or npos, in time linear in the
// bytes read (at most about twice the haystack), whatever the two texts are.
std::size_t find_text(std::string_view haystack, std::string_view needle, std::size_t from = 0);

// Printing: `to_output_string` is what `{{ }}` writes; `repr` is the form inside containers
// (strings quoted the way Python does).
void append_output(std::string& out, const Value& v);
void append_repr(std::string& out, const Value& v);

// Bounds one print of a value, which can be far larger than the value (a list holding one long
// list many times over). Containers stop expanding once the text is past `stop_after` bytes:
// the caller fails such text on its size bound, so the rest would be work for nothing. The
// meter, when given, is told of the bytes printed since it was last told, about every
// kMeterBytes between items: a render charges that work there and may be interrupted, and
// a false answer stops the print.
class PrintLimit {
 public:
  using Meter = std::function<bool(std::size_t bytes)>;
  static constexpr std::size_t kMeterBytes = std::size_t{64} << 10;

  PrintLimit() = default;
  PrintLimit(const std::string& out, std::size_t stop_after, Meter meter)
      : stop_after_(stop_after), metered_(out.size()), meter_(std::move(meter)) {}
  // Whether printing into `out` goes on; asked between the items of a container.
  bool keep_going(const std::string& out);
  // Tells the meter of what is left once the print is done; false when the print stopped.
  bool finish(const std::string& out);

 private:
  bool tell_meter(const std::string& out);

  std::size_t stop_after_ = limits::kMaxSizeBound;
  std::size_t metered_ = 0;  // the size of the text when the meter was last told
  Meter meter_;
  bool stopped_ = false;
};
void append_output(std::string& out, const Value& v, PrintLimit& limit);
void append_repr(std::string& out, const Value& v, PrintLimit& limit);
std::string repr(const Value& v);
void append_float(std::string& out, double d);

// Number of characters (code points) of a UTF-8 string.
std::size_t utf8_length(std::string_view s);

}  // namespace jinja
