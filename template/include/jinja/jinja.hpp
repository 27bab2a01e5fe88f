// The template engine's public interface: a Jinja dialect with strict undefined handling
// and no auto-escaping. It knows nothing of prompts or Python.
//
// Typical use:
//   jinja::Environment env;                       // standard filters, tests and globals
//   env.add_filter("shout", fn);                  // optional one-argument filters
//   if (auto r = env.add_template("kernel", src); !r) { ... r.error().full_text() ... }
//   auto tpl = env.get_template("kernel");        // const Template*
//   auto out = (*tpl)->render(std::move(context)); // std::expected<std::string, Error>
#pragma once

#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace jinja {

// ---------------------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------------------
enum class ErrorKind : std::uint8_t {
  SyntaxError,       // "syntax error"
  UndefinedError,    // "undefined value"
  InvalidOperation,  // "invalid operation"
  TooManyArguments,  // "too many arguments"
  MissingArgument,   // "missing argument"
  UnknownFilter,     // "unknown filter"
  UnknownTest,       // "unknown test"
  UnknownFunction,   // "unknown function"
  UnknownMethod,     // "unknown method"
  BadEscape,         // "bad string escape"
  CannotUnpack,      // "cannot unpack"
  TemplateNotFound,  // "template not found"
  LimitExceeded,     // an engine limit (output size, recursion, range size, ...)
  Interrupted,       // "interrupted": the caller's interrupt check asked the render to stop
};

struct Error {
  ErrorKind kind;
  std::optional<std::string> detail;
  std::optional<std::string> template_name;
  std::uint32_t line = 0;

  std::string_view description() const;
  // description, then ": " + detail when there is one, then " (in NAME:LINE)" when the
  // template is known.
  std::string full_text() const;
};

// ---------------------------------------------------------------------------------------
// Values
// ---------------------------------------------------------------------------------------
// A dynamic value: undefined, none, bool, signed/unsigned 64-bit integer, double, string
// (with a `safe` marker), sequence, map (iterating in byte order of its keys) or one of the
// engine's own objects. Copies are cheap (shared immutable payloads).
class MapKey;

class Value {
 public:
  enum class Kind : std::uint8_t { Undefined, None, Bool, Int, UInt, Float, String, Seq, Map, Object };
  using Entry = std::pair<Value, Value>;
  using Entries = std::vector<Entry>;        // entries to build a map from
  using EntryView = std::span<const Entry>;  // a map's entries, sorted by key
  // A payload on the heap (string bytes, items, entries or an engine object) with its
  // reference count; defined inside the engine.
  struct Block;

  Value() noexcept = default;  // undefined
  Value(const Value& other) noexcept : r_(other.r_) {
    if (owns_block()) retain(r_.fixed.heap);
  }
  Value(Value&& other) noexcept : r_(other.r_) { other.r_.fixed.marks &= ~kOwnsBlock; }
  Value& operator=(const Value& other) noexcept {
    if (other.owns_block()) retain(other.r_.fixed.heap);  // first: `other` may be held by this value's payload
    Block* old = block();
    r_ = other.r_;
    if (old) release(old);
    return *this;
  }
  Value& operator=(Value&& other) noexcept {
    if (this == &other) return *this;
    Block* old = block();
    r_ = other.r_;
    other.r_.fixed.marks &= ~kOwnsBlock;
    if (old) release(old);  // last: `other` may have been held by the old payload
    return *this;
  }
  ~Value() {
    if (owns_block()) release(r_.fixed.heap);
  }

  static Value none();
  static Value from_bool(bool b);
  static Value from_int(std::int64_t i);
  static Value from_uint(std::uint64_t u);  // stored as Int when it fits
  static Value from_float(double d);
  // Strings of up to 22 bytes are kept in the value itself: no allocation.
  static Value from_string(std::string_view s, bool safe = false) {
    Value v;
    v.set_string(s, safe);
    return v;
  }
  static Value from_seq(std::vector<Value> items);
  // Sorts by key (byte order); for equal keys the later entry wins.
  static Value from_map(std::vector<std::pair<std::string, Value>> entries);
  // The same from entries whose keys are string values already, so that maps of one shape
  // can share their key strings.
  static Value from_string_keyed(Entries entries);

  // Memory for the containers of one document built in a row (a converted context): past the
  // first few, their blocks are carved from shared chunks instead of taking an allocation
  // each, and a chunk is freed with the last block carved from it. The values may outlive the
  // pool.
  class Pool {
   public:
    Pool() = default;
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    ~Pool();

   private:
    friend struct Block;
    // Room for a block of `bytes`, or null when it should be an allocation of its own.
    void* take(std::size_t bytes);
    void retire() noexcept;
    void* chunk_ = nullptr;
    std::size_t used_ = 0;
    std::size_t blocks_ = 0;
  };

  // Builds a sequence or a map in place, in the one block the value keeps: for callers that
  // know the size up front (`capacity`; more items move the block once per doubling). With a
  // pool, the block may come from it.
  class Builder {
   public:
    static Builder seq(std::size_t capacity, Pool* pool = nullptr);
    static Builder map(std::size_t capacity, Pool* pool = nullptr);
    Builder(Builder&& other) noexcept;
    Builder& operator=(Builder&&) = delete;
    ~Builder() {
      if (block_) abandon();
    }
    // A sequence's next item.
    void push(Value&& item) {
      if (size_ == capacity_) grow();
      plain_ = plain_ && !item.owns_block();
      new (static_cast<Value*>(slots_) + size_) Value(std::move(item));
      ++size_;
    }
    // A map's next entry; a later equal key wins.
    void push(Value&& key, Value&& item) {
      if (size_ == capacity_) grow();
      ordered_ = false;  // not known: looked at when finished
      plain_ = plain_ && !key.owns_block() && !item.owns_block();
      new (static_cast<Entry*>(slots_) + size_) Entry(std::move(key), std::move(item));
      ++size_;
    }
    // The same under a prepared key: keys pushed in increasing order leave nothing to sort.
    void push(const MapKey& key, Value&& item);
    // The same with a string item, made in its place.
    void push(const MapKey& key, std::string_view item);
    // The finished value (a map sorted by key); the builder is empty afterwards.
    Value finish();

   private:
    Builder(Kind kind, std::size_t capacity, Pool* pool);
    void grow();
    void abandon() noexcept;  // frees an unfinished block and the items pushed so far
    Kind kind_;
    // Every map key so far came after the one before it (told apart by leading bytes alone).
    bool ordered_ = true;
    // No key or item so far holds a block of its own: the shape follows from the size.
    bool plain_ = true;
    std::uint64_t last_order_ = 0;
    std::size_t size_ = 0;
    std::size_t capacity_;
    Block* block_;
    void* slots_;  // the block's items or entries
  };

  Kind kind() const { return r_.fixed.kind; }
  bool is_undefined() const { return kind() == Kind::Undefined; }

  // Raw payload accessors: each answers a neutral value (false, 0, "", empty) when the kind
  // differs, so callers test kind() first.
  bool as_bool() const { return kind() == Kind::Bool && r_.fixed.scalar.b; }
  std::int64_t as_int() const { return kind() == Kind::Int ? r_.fixed.scalar.i : 0; }
  std::uint64_t as_uint() const { return kind() == Kind::UInt ? r_.fixed.scalar.u : 0; }
  double as_float() const { return kind() == Kind::Float ? r_.fixed.scalar.f : 0.0; }
  // Always inlined: a few instructions that the evaluator reads on every string it prints,
  // which a call (an outlined part GCC may otherwise choose) would double.
  [[gnu::always_inline]] std::string_view as_string() const {
    if (kind() != Kind::String) return {};
    if (!owns_block()) return {r_.text.chars, std::size_t{r_.text.marks} >> kInlineSizeShift};
    return long_string();
  }
  bool is_safe() const { return kind() == Kind::String && (r_.fixed.marks & kSafe); }
  // The taint mark: set on values that came from an untrusted source and, in an environment
  // that tracks taint (Environment::set_tainted_output), on every value derived from one.
  bool is_tainted() const { return r_.fixed.marks & kTainted; }
  // A copy that carries the taint mark.
  Value tainted() const {
    Value v = *this;
    v.r_.fixed.marks |= kTainted;
    return v;
  }
  std::span<const Value> as_seq() const;
  EntryView as_map() const;

  void swap(Value& other) noexcept { std::swap(r_, other.r_); }

 private:
  std::string_view long_string() const;  // the bytes of a string kept in its block
  // Makes this value, undefined until now, the string `s`: where it stands, so that a string
  // made into a container's slot is not built elsewhere and copied there.
  void set_string(std::string_view s, bool safe) {
    if (s.size() > kInlineString) {
      *this = from_long_string(s, safe);
      return;
    }
    r_.text.kind = Kind::String;
    r_.text.marks = static_cast<std::uint8_t>((safe ? kSafe : 0) | s.size() << kInlineSizeShift);
    copy_short(r_.text.chars, s.data(), s.size());
  }
  static Value from_long_string(std::string_view s, bool safe);
  // Copies up to kInlineString bytes with a few overlapping word moves instead of a call.
  static void copy_short(char* out, const char* in, std::size_t n) {
    const auto move = [out, in](auto word, std::size_t at) {
      std::memcpy(&word, in + at, sizeof word);
      std::memcpy(out + at, &word, sizeof word);
    };
    if (n >= 8) {
      move(std::uint64_t{}, 0);
      if (n > 16) move(std::uint64_t{}, 8);
      move(std::uint64_t{}, n - 8);
    } else if (n >= 4) {
      move(std::uint32_t{}, 0);
      move(std::uint32_t{}, n - 4);
    } else if (n > 0) {
      out[0] = in[0];
      out[n / 2] = in[n / 2];
      out[n - 1] = in[n - 1];
    }
  }
  static void retain(Block* block) noexcept;
  static void release(Block* block) noexcept;

  // Marks of this handle, in one byte: marking a copy leaves other handles of the same
  // payload clean. Some bits mean different things for different kinds.
  enum Mark : std::uint8_t {
    kOwnsBlock = 1 << 0,  // `heap` is a payload this handle holds a reference to
    kTainted = 1 << 1,    // see is_tainted()
    kSafe = 1 << 2,       // String: marked safe
    kTuple = 1 << 2,      // Seq: prints as a tuple
    kGroup = 1 << 3,      // Seq: a (grouper, list) pair of groupby
  };
  // A string of up to kInlineString bytes lives in the handle itself, its length in the top
  // bits of the marks (a String uses no bit from kGroup up).
  static constexpr unsigned kInlineSizeShift = 3;
  static constexpr std::size_t kInlineString = 22;
  union Scalar {
    bool b;
    std::int64_t i;
    std::uint64_t u;
    double f;
  };
  // Two views of the handle's 24 bytes that both begin with the kind and the marks: a number
  // and a payload pointer, or a short string's bytes right after the marks (where the other
  // view has padding, the number and the pointer). The kind and the marks read alike through
  // either view; the pointer is read only when kOwnsBlock says it is one.
  struct Fixed {
    Kind kind;
    std::uint8_t marks;
    Scalar scalar;
    Block* heap;
  };
  struct Text {
    Kind kind;
    std::uint8_t marks;
    char chars[kInlineString];
  };
  union Repr {
    Fixed fixed{Kind::Undefined, 0, {}, nullptr};
    Text text;
  } r_;
  static_assert(sizeof(Fixed) == sizeof(Text));
  static_assert(kInlineString < (1u << (8 - kInlineSizeShift)));

  bool owns_block() const { return r_.fixed.marks & kOwnsBlock; }
  Block* block() const { return owns_block() ? r_.fixed.heap : nullptr; }
  // Makes a fresh value own `block` as its payload of `kind`.
  void adopt(Kind kind, Block* block) {
    r_.fixed.kind = kind;
    r_.fixed.marks = kOwnsBlock;
    r_.fixed.heap = block;
  }
  friend struct ValueAccess;
};

// A string key made once and put into many maps built in a row (the records of one document
// share their field names). Besides the key's text it keeps a number that orders it among
// other keys, so that a builder tells keys that arrive in order without reading their bytes
// again.
class MapKey {
 public:
  explicit MapKey(std::string_view text);
  const Value& text() const { return text_; }

 private:
  friend class Value::Builder;
  Value text_;
  // The key's first eight bytes as a big-endian number (zero past its end): keys whose
  // numbers differ are ordered by them as by their bytes.
  std::uint64_t order_;
};

inline void Value::Builder::push(const MapKey& key, Value&& item) {
  if (size_ == capacity_) grow();
  ordered_ = ordered_ && (size_ == 0 || last_order_ < key.order_);
  last_order_ = key.order_;
  plain_ = plain_ && !key.text_.owns_block() && !item.owns_block();
  new (static_cast<Entry*>(slots_) + size_) Entry(key.text_, std::move(item));
  ++size_;
}

inline void Value::Builder::push(const MapKey& key, std::string_view item) {
  if (size_ == capacity_) grow();
  ordered_ = ordered_ && (size_ == 0 || last_order_ < key.order_);
  last_order_ = key.order_;
  plain_ = plain_ && !key.text_.owns_block() && item.size() <= kInlineString;
  Entry* entry = new (static_cast<Entry*>(slots_) + size_)
      Entry(std::piecewise_construct, std::forward_as_tuple(key.text_), std::forward_as_tuple());
  entry->second.set_string(item, false);
  ++size_;
}

// The text a value prints as in `{{ }}` output (the same form the `string` filter gives).
std::string to_output_string(const Value& value);

// ---------------------------------------------------------------------------------------
// Environment and templates
// ---------------------------------------------------------------------------------------
using FilterFn = std::function<std::expected<Value, Error>(const Value&)>;
// Appends the printed form of a tainted value to `out`.
using TaintedOutputFn = std::function<std::expected<void, Error>(std::string& out, const Value&)>;

class Template;

class Environment {
 public:
  // Standard filters, tests and globals (range, dict, debug, namespace); strict undefined;
  // no auto-escaping; a trailing line ending of a template source is not emitted.
  Environment();
  ~Environment();
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  // Registers a one-argument filter (replacing any filter of that name). Its result is taken
  // as it returns it: taint is not carried through an added filter.
  void add_filter(std::string name, FilterFn fn);

  // Tracks taint in renders of this environment: a value derived from a tainted value
  // (attribute, item, slice, loop item, literal holding it, result of a filter, test, method,
  // function or operator taking it) is tainted too, and an output whose value is tainted is
  // printed by `writer` instead (its text HTML-escaped under autoescape, like any unsafe
  // text). Captured text holds outputs already written that way and is clean. Loop positions
  // are not content, and which branch runs does not taint the text in it. Without a writer
  // the mark is ignored.
  void set_tainted_output(TaintedOutputFn writer);

  // Compiles `source` and stores it under `name`. Syntax errors come back here.
  [[nodiscard]] std::expected<void, Error> add_template(std::string name, std::string source);
  // The same without a copy of the source: the template reads `source` where it stands, so
  // the caller keeps it alive and unchanged for as long as the environment lives.
  [[nodiscard]] std::expected<void, Error> add_borrowed_template(std::string name,
                                                                 std::string_view source);
  [[nodiscard]] std::expected<const Template*, Error> get_template(std::string_view name) const;

  // The names of the global functions, sorted.
  std::vector<std::string> global_names() const;

  struct Impl;
 private:
  std::unique_ptr<Impl> impl_;
};

// What a caller may add to one render.
struct RenderOptions {
  // Asked every few thousand units of work (a few microseconds of a busy render) on the
  // rendering thread; answering true stops the render with ErrorKind::Interrupted, having
  // freed all it built. Empty: never asked.
  std::function<bool()> interrupted;
};

class Template {
 public:
  ~Template();
  // Renders with `context` (a map) as the root context.
  [[nodiscard]] std::expected<std::string, Error> render(Value context, const RenderOptions& options = {}) const;
  // The root names the template reads without binding them first, sorted by bytes.
  std::vector<std::string> undeclared_variables() const;

  struct Impl;
  explicit Template(std::unique_ptr<Impl> impl);
 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace jinja
