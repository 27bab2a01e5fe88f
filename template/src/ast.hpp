// The compiled form of a template: expressions and statements in flat vectors, linked by
// index; names and text are spans of the template's own copy of its source.
#pragma once

#include <jinja/jinja.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <new>
#include <string_view>
#include <span>
#include <utility>
#include <vector>

namespace jinja {

inline constexpr std::uint32_t kNoNode = 0xFFFFFFFFu;

class State;
class Args;
// A filter or test of the standard set (see builtins/registry.hpp).
using BuiltinFilter = std::expected<Value, Error> (*)(State& state, const Value& self, Args& args);
using BuiltinTest = std::expected<bool, Error> (*)(State& state, const Value& self, Args& args);

enum class ExprKind : std::uint8_t {
  Const,        // Ast::constants[constant]
  Name,         // named.name
  List,         // args: elements
  Tuple,        // args: elements
  Map,          // args: key, value, key, value, ...
  Attr,         // attr.object . attr.name
  Item,         // item.object [ item.index ]
  Slice,        // slice.object [ start : stop : step ], absent parts kNoNode
  Call,         // call.callee ( args )
  Filter,       // filter.operand | filter.name ( args ); operand kNoNode for a filter block's content
  Test,         // test.operand is [not] test.name ( args )
  Unary,        // op unary.operand
  Binary,       // binary.lhs op binary.rhs
  Cond,         // cond.then if cond.test else cond.otherwise (otherwise may be kNoNode)
};

enum class Op : std::uint8_t {
  None,
  Neg, Pos, Not,                              // unary
  Add, Sub, Mul, Div, FloorDiv, Mod, Pow,     // arithmetic
  Concat,                                     // ~
  Eq, Ne, Lt, Le, Gt, Ge, In, NotIn,          // comparisons
  And, Or,                                    // short-circuit
};

// A span of the template's source (a name, or a statement's text), read back through Ast::text.
// Two offsets instead of a view keep the tree's nodes small: at a byte of tree for every byte
// of source, a larger tree falls out of the caches sooner.
struct SourceSpan {
  std::uint32_t offset = 0, size = 0;
  bool empty() const { return size == 0; }
};

struct Arg {
  SourceSpan name;  // empty for a positional argument
  std::uint32_t expr;
};

// The fields of each kind of expression; Expr holds the one its kind names.
// The kinds with a name (Name, Attr, Filter, Test) have it first, so that Expr::named reads it
// whichever of them the node is.
struct NamedFields { SourceSpan name; };
struct AttrFields { SourceSpan name; std::uint32_t object; };
struct ItemFields { std::uint32_t object, index; };
struct SliceFields { std::uint32_t object, start, stop, step; };
struct CallFields { std::uint32_t callee; };
// Filter and Test carry the standard builtin of their name, found once when the template
// is compiled so that a use does not look it up by name: an index into Ast::builtins, kNoNode
// when there is none (read it through Ast::builtin).
struct FilterFields { SourceSpan name; std::uint32_t operand, builtin; };
struct TestFields { SourceSpan name; std::uint32_t operand, builtin; };

// The builtin a filter or a test is bound to.
union BoundBuiltin {
  BoundBuiltin(BuiltinFilter f) : filter(f) {}
  BoundBuiltin(BuiltinTest t) : test(t) {}
  BuiltinFilter filter;
  BuiltinTest test;
};
struct UnaryFields { std::uint32_t operand; };
struct BinaryFields { std::uint32_t lhs, rhs; };
struct CondFields { std::uint32_t then, test, otherwise; };

struct Expr {
  explicit Expr(ExprKind k) : kind(k) {}

  ExprKind kind;
  Op op = Op::None;          // Unary, Binary
  bool negated = false;      // Test: `is not`
  // The height of the subtree less one (up to the bound on it), for the parser, which
  // bounds the tree with it; it fills a byte the node would leave unused.
  std::uint8_t height_below = 0;
  std::uint32_t offset = 0;  // source offset, for the line of an error
  union {
    std::uint32_t constant = 0;  // Const: index into Ast::constants
    NamedFields named;           // Name; and the name of Attr, Filter and Test
    AttrFields attr;
    ItemFields item;
    SliceFields slice;
    CallFields call;
    FilterFields filter;
    TestFields test;
    UnaryFields unary;
    BinaryFields binary;
    CondFields cond;
  };
  std::uint32_t args_begin = 0, args_count = 0;  // into Ast::args

  // The expressions this one reads through its own fields (not its argument list),
  // kNoNode where a part is absent.
  std::array<std::uint32_t, 4> operands() const {
    switch (kind) {
      case ExprKind::Attr: return {attr.object, kNoNode, kNoNode, kNoNode};
      case ExprKind::Item: return {item.object, item.index, kNoNode, kNoNode};
      case ExprKind::Slice: return {slice.object, slice.start, slice.stop, slice.step};
      case ExprKind::Call: return {call.callee, kNoNode, kNoNode, kNoNode};
      case ExprKind::Filter: return {filter.operand, kNoNode, kNoNode, kNoNode};
      case ExprKind::Test: return {test.operand, kNoNode, kNoNode, kNoNode};
      case ExprKind::Unary: return {unary.operand, kNoNode, kNoNode, kNoNode};
      case ExprKind::Binary: return {binary.lhs, binary.rhs, kNoNode, kNoNode};
      case ExprKind::Cond: return {cond.then, cond.test, cond.otherwise, kNoNode};
      default: return {kNoNode, kNoNode, kNoNode, kNoNode};
    }
  }
};
static_assert(sizeof(Expr) <= 32, "an expression node stays small (see SourceSpan)");

enum class StmtKind : std::uint8_t {
  Data,        // text
  Output,      // {{ expr }}
  If,          // expr, body, else_body
  For,         // target, expr (iterable), cond, body, else_body, recursive
  Set,         // target = expr
  SetBlock,    // target, body (rendered, then filtered by `expr` when present)
  With,        // args: name = target expr, expr = value; body
  FilterBlock, // expr: filter chain over the rendered body
  Autoescape,  // expr, body
  Do,          // expr
};

struct Stmt {
  StmtKind kind;
  bool recursive = false;
  std::uint32_t offset = 0;
  SourceSpan text{};  // Data (see Ast::text)
  std::uint32_t expr = kNoNode, target = kNoNode, cond = kNoNode;
  std::uint32_t body_begin = 0, body_count = 0;  // into Ast::bodies
  std::uint32_t else_begin = 0, else_count = 0;
  std::uint32_t args_begin = 0, args_count = 0;  // With: pairs (target, value) as two Args
};

// The memory of one syntax tree: a block sized from the source up front, handed out in order
// and freed as a whole with the tree, so that a compile allocates once instead of once per
// vector. The pool's bookkeeping sits at the start of its own block.
class TreePool {
 public:
  struct Free {
    void operator()(TreePool* pool) const { ::operator delete(pool); }
  };
  using Owner = std::unique_ptr<TreePool, Free>;

  static Owner make(std::size_t bytes) {
    void* at = ::operator new(sizeof(TreePool) + bytes);
    return Owner(::new (at) TreePool(bytes));
  }
  // `bytes` aligned to `align` from the block; null when they do not fit.
  void* take(std::size_t bytes, std::size_t align) {
    const std::size_t skip = (align - reinterpret_cast<std::uintptr_t>(next_) % align) % align;
    if (bytes + skip > static_cast<std::size_t>(end_ - next_)) return nullptr;
    void* at = next_ + skip;
    next_ += skip + bytes;
    return at;
  }
  bool owns(const void* p) const {
    return p >= static_cast<const void*>(this) && p < static_cast<const void*>(end_);
  }

 private:
  explicit TreePool(std::size_t bytes)
      : next_(reinterpret_cast<std::byte*>(this + 1)), end_(next_ + bytes) {}
  std::byte* next_;
  std::byte* end_;
};

// A growable array of one syntax tree's items. Its memory comes from the tree's pool while the
// pool has room, else from the heap (a tree larger than its estimate); memory from the pool
// goes back with the pool. Appending is a bounds check and a store, inline at every caller:
// the move to a larger block, rare once the tree is reserved, is out of line.
template <class T>
class TreeVector {
 public:
  TreeVector() = default;
  explicit TreeVector(TreePool* pool) : pool_(pool) {}
  TreeVector(TreeVector&& other) noexcept { take(other); }
  TreeVector& operator=(TreeVector&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  TreeVector(const TreeVector&) = delete;
  TreeVector& operator=(const TreeVector&) = delete;
  ~TreeVector() { release(); }

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }

  void reserve(std::size_t n) {
    if (n > capacity_) move_to(n);
  }
  // The first reservation of a vector with no block yet, inline: a tree reserves its vectors
  // up front, and for a tiny template calls to move_to were a tenth of its compile.
  void reserve_first(std::size_t n) {
    T* fresh = nullptr;
    if (pool_ != nullptr) fresh = static_cast<T*>(pool_->take(n * sizeof(T), alignof(T)));
    if (fresh == nullptr) fresh = static_cast<T*>(::operator new(n * sizeof(T)));
    data_ = fresh;
    capacity_ = n;
  }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == capacity_) [[unlikely]] move_to(grown(1));
    T* at = ::new (static_cast<void*>(data_ + size_)) T(std::forward<Args>(args)...);
    ++size_;
    return *at;
  }
  // Appends the item `make()` returns, made in its slot rather than moved there (reading
  // back a value its maker has just written costs a stall on many processors).
  template <class Make>
  T& emplace_made(Make make) {
    if (size_ == capacity_) [[unlikely]] move_to(grown(1));
    T* at = ::new (static_cast<void*>(data_ + size_)) T(make());
    ++size_;
    return *at;
  }
  // `item` may not be one of this vector's own items.
  void push_back(const T& item) { emplace_back(item); }
  void push_back(T&& item) { emplace_back(std::move(item)); }
  // Appends copies of [first, last), which lie outside this vector.
  void append(const T* first, const T* last) {
    const auto n = static_cast<std::size_t>(last - first);
    if (size_ + n > capacity_) [[unlikely]] move_to(grown(n));
    std::uninitialized_copy(first, last, data_ + size_);
    size_ += n;
  }
  // Drops the items from `n` on.
  void truncate(std::size_t n) {
    if (n >= size_) return;
    std::destroy(data_ + n, data_ + size_);
    size_ = n;
  }

 private:
  std::size_t grown(std::size_t more) const { return std::max(size_ + more, 2 * capacity_); }

  // Moves the items into a block of `n` (more than the size).
  [[gnu::noinline]] void move_to(std::size_t n) {
    T* fresh = nullptr;
    if (pool_ != nullptr) fresh = static_cast<T*>(pool_->take(n * sizeof(T), alignof(T)));
    if (fresh == nullptr) fresh = static_cast<T*>(::operator new(n * sizeof(T)));
    if (data_ != nullptr) {  // else the first reservation: nothing to move
      std::uninitialized_move(data_, data_ + size_, fresh);
      const std::size_t kept = size_;
      release();
      size_ = kept;
    }
    data_ = fresh;
    capacity_ = n;
  }
  void release() {
    std::destroy(data_, data_ + size_);
    if (data_ != nullptr && (pool_ == nullptr || !pool_->owns(data_))) ::operator delete(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
  }
  void take(TreeVector& other) {
    pool_ = other.pool_;
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }

  TreePool* pool_ = nullptr;
  T* data_ = nullptr;
  std::size_t size_ = 0, capacity_ = 0;
};

struct Ast {
  Ast() = default;
  // A tree whose vectors take their memory from a pool of `pool_bytes`.
  explicit Ast(std::size_t pool_bytes)
      : pool(TreePool::make(pool_bytes)),
        exprs(pool.get()),
        stmts(pool.get()),
        args(pool.get()),
        constants(pool.get()),
        bodies(pool.get()),
        builtins(pool.get()) {}
  Ast(Ast&&) noexcept = default;
  Ast& operator=(Ast&& other) noexcept {
    // The vectors first, so that they give back their old memory while its pool still lives.
    exprs = std::move(other.exprs);
    stmts = std::move(other.stmts);
    args = std::move(other.args);
    constants = std::move(other.constants);
    bodies = std::move(other.bodies);
    builtins = std::move(other.builtins);
    root_begin = other.root_begin;
    root_count = other.root_count;
    source = other.source;
    pool = std::move(other.pool);
    return *this;
  }

  // First, so that it outlives the vectors that use it.
  TreePool::Owner pool;
  TreeVector<Expr> exprs;
  TreeVector<Stmt> stmts;
  TreeVector<Arg> args;
  TreeVector<Value> constants;
  TreeVector<std::uint32_t> bodies;  // statement ids of every body, each body contiguous
  // The builtins the template's filters and tests are bound to.
  TreeVector<BoundBuiltin> builtins;
  std::uint32_t root_begin = 0, root_count = 0;
  // The source the tree was parsed from, which its spans point into (it outlives the tree).
  std::string_view source;

  std::string_view text(SourceSpan span) const { return {source.data() + span.offset, span.size}; }
  // The name of a Name, Attr, Filter or Test.
  std::string_view name(const Expr& e) const { return text(e.named.name); }
  std::string_view name(const Arg& a) const { return text(a.name); }
  std::string_view text(const Stmt& s) const { return text(s.text); }

  std::span<const std::uint32_t> body(std::uint32_t begin, std::uint32_t count) const {
    return {bodies.data() + begin, count};
  }
  // The builtin a filter or test is bound to; null when there is none.
  BuiltinFilter builtin(const FilterFields& f) const {
    return f.builtin == kNoNode ? nullptr : builtins[f.builtin].filter;
  }
  BuiltinTest builtin(const TestFields& t) const {
    return t.builtin == kNoNode ? nullptr : builtins[t.builtin].test;
  }

  std::span<const Arg> arg_list(const Expr& e) const {
    return {args.data() + e.args_begin, e.args_count};
  }
};

}  // namespace jinja
