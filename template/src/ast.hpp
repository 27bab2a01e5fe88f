// The compiled form of a template: expressions and statements in flat vectors, linked by
// index; names and text are views into the template's own copy of its source.
#pragma once

#include <jinja/jinja.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>
#include <span>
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
  Name,         // name
  List,         // args: elements
  Tuple,        // args: elements
  Map,          // args: key, value, key, value, ...
  Attr,         // attr.object . name
  Item,         // item.object [ item.index ]
  Slice,        // slice.object [ start : stop : step ], absent parts kNoNode
  Call,         // call.callee ( args )
  Filter,       // filter.operand | name ( args ); operand kNoNode for a filter block's content
  Test,         // test.operand is [not] name ( args )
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

struct Arg {
  std::string_view name;  // empty for a positional argument
  std::uint32_t expr;
};

// The fields of each kind of expression; Expr holds the one its kind names.
struct AttrFields { std::uint32_t object; };
struct ItemFields { std::uint32_t object, index; };
struct SliceFields { std::uint32_t object, start, stop, step; };
struct CallFields { std::uint32_t callee; };
// Filter and Test carry the standard builtin of their name, found once when the template
// is compiled so that a use does not look it up by name (null when there is none).
struct FilterFields { std::uint32_t operand; BuiltinFilter builtin; };
struct TestFields { std::uint32_t operand; BuiltinTest builtin; };
struct UnaryFields { std::uint32_t operand; };
struct BinaryFields { std::uint32_t lhs, rhs; };
struct CondFields { std::uint32_t then, test, otherwise; };

struct Expr {
  explicit Expr(ExprKind k) : kind(k) {}

  ExprKind kind;
  Op op = Op::None;          // Unary, Binary
  bool negated = false;      // Test: `is not`
  std::uint16_t height = 1;  // longest path to a leaf, bounded while parsing
  std::uint32_t offset = 0;  // source offset, for the line of an error
  union {
    std::uint32_t constant = 0;  // Const: index into Ast::constants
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
  std::string_view name{};                        // Name, Attr, Filter, Test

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
  std::string_view text{};
  std::uint32_t expr = kNoNode, target = kNoNode, cond = kNoNode;
  std::uint32_t body_begin = 0, body_count = 0;  // into Ast::bodies
  std::uint32_t else_begin = 0, else_count = 0;
  std::uint32_t args_begin = 0, args_count = 0;  // With: pairs (target, value) as two Args
};

struct Ast {
  std::vector<Expr> exprs;
  std::vector<Stmt> stmts;
  std::vector<Arg> args;
  std::vector<Value> constants;
  std::vector<std::uint32_t> bodies;  // statement ids of every body, each body contiguous
  std::uint32_t root_begin = 0, root_count = 0;

  std::span<const std::uint32_t> body(std::uint32_t begin, std::uint32_t count) const {
    return {bodies.data() + begin, count};
  }
  std::span<const Arg> arg_list(const Expr& e) const {
    return {args.data() + e.args_begin, e.args_count};
  }
};

}  // namespace jinja
