/*
 * Walks a compiled template's statements and collects every name that is read where no enclosing
 * scope binds it, returning the names sorted with duplicates removed. The analyzer keeps a stack
 * of scopes, each a list of bound names. The bodies of if, for, with and block statements push a
 * scope and pop it when they end. Set binds into whichever scope is innermost at that point. A
 * name counts as bound if any scope on the stack holds it.
 */
#include "analysis.hpp"

#include <algorithm>
#include <string_view>

namespace jinja {

namespace {

class Analyzer {
 public:
  // "self" is bound in the outermost scope, so reads of it are never reported.
  explicit Analyzer(const Ast& ast) : ast_(ast) { scopes_.push_back({"self"}); }

  std::vector<std::string> run() {
    body(ast_.root_begin, ast_.root_count);
    // Sorting then removing duplicates reports each name once: reads of a, b, a give a, b.
    std::sort(found_.begin(), found_.end());
    found_.erase(std::unique(found_.begin(), found_.end()), found_.end());
    // The collected views point into the template's source; they are copied into owned strings
    // here.
    return {found_.begin(), found_.end()};
  }

 private:
  // Searches every scope on the stack, not only the innermost, so a binding in an outer scope
  // covers reads nested inside it.
  bool bound(std::string_view name) const {
    for (const auto& scope : scopes_) {
      if (std::find(scope.begin(), scope.end(), name) != scope.end()) return true;
    }
    return false;
  }

  void bind(std::string_view name) { scopes_.back().push_back(name); }

  // A Tuple or List target recurses into its elements, so `a, (b, c)` binds a, b and c; targets of
  // any other kind bind nothing.
  void bind_target(std::uint32_t id) {
    const Expr& e = ast_.exprs[id];
    if (e.kind == ExprKind::Name) {
      bind(ast_.name(e));
    } else if (e.kind == ExprKind::Tuple || e.kind == ExprKind::List) {
      for (const Arg& a : ast_.arg_list(e)) bind_target(a.expr);
    }
  }

  // Absent parts such as a missing slice bound arrive as kNoNode. The names of attributes, filters
  // and tests are never checked, because only operands and argument expressions are visited.
  void expr(std::uint32_t id) {
    if (id == kNoNode) return;
    const Expr& e = ast_.exprs[id];
    if (e.kind == ExprKind::Name) {
      if (!bound(ast_.name(e))) found_.emplace_back(ast_.name(e));
      return;
    }
    if (e.kind == ExprKind::Const) return;
    for (std::uint32_t operand : e.operands()) expr(operand);
    for (const Arg& a : ast_.arg_list(e)) expr(a.expr);
  }

  // Whatever the body binds disappears again when the body ends.
  void scoped_body(std::uint32_t begin, std::uint32_t count) {
    scopes_.emplace_back();
    body(begin, count);
    scopes_.pop_back();
  }

  void body(std::uint32_t begin, std::uint32_t count) {
    for (std::uint32_t id : ast_.body(begin, count)) stmt(ast_.stmts[id]);
  }

  void stmt(const Stmt& s) {
    switch (s.kind) {
      case StmtKind::Data: return;
      case StmtKind::Output:
      case StmtKind::Do: expr(s.expr); return;
      case StmtKind::If:
        // An elif chain (an if alone in the else branch of the one before) is walked in a
        // loop; the else scope such an if sits in binds nothing of its own.
        for (const Stmt* branch = &s;;) {
          expr(branch->expr);
          scoped_body(branch->body_begin, branch->body_count);
          auto other = ast_.body(branch->else_begin, branch->else_count);
          if (other.size() != 1 || ast_.stmts[other[0]].kind != StmtKind::If) {
            scoped_body(branch->else_begin, branch->else_count);
            return;
          }
          branch = &ast_.stmts[other[0]];
        }
      // The loop scope binds "loop" before the iterable is read. The target is bound before the
      // condition, so `for x in xs if x` does not report x. The else body gets its own scope after
      // the loop scope is popped, so neither the target nor "loop" is bound there.
      case StmtKind::For:
        scopes_.emplace_back();
        bind("loop");
        expr(s.expr);
        bind_target(s.target);
        expr(s.cond);
        body(s.body_begin, s.body_count);
        scopes_.pop_back();
        scoped_body(s.else_begin, s.else_count);
        return;
      case StmtKind::With: {
        scopes_.emplace_back();
        std::span<const Arg> pairs(ast_.args.data() + s.args_begin, s.args_count);
        // The arguments form (target, value) pairs, and an unpaired last argument is skipped. Each
        // target is bound before its value is read.
        for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
          bind_target(pairs[i].expr);
          expr(pairs[i + 1].expr);
        }
        body(s.body_begin, s.body_count);
        scopes_.pop_back();
        return;
      }
      case StmtKind::Set:
        // The target is bound before the value is read, so `set x = x` does not report x.
        bind_target(s.target);
        expr(s.expr);
        return;
      case StmtKind::SetBlock:
        bind_target(s.target);
        expr(s.expr);
        scoped_body(s.body_begin, s.body_count);
        return;
      case StmtKind::Autoescape:
        // The flag is read like any expression: a render needs it bound.
        expr(s.expr);
        scoped_body(s.body_begin, s.body_count);
        return;
      // The filter chain is read inside the same fresh scope as the body.
      case StmtKind::FilterBlock:
        scopes_.emplace_back();
        expr(s.expr);
        body(s.body_begin, s.body_count);
        scopes_.pop_back();
        return;
    }
  }

  const Ast& ast_;
  std::vector<std::vector<std::string_view>> scopes_;
  std::vector<std::string_view> found_;
};

}  // namespace

std::vector<std::string> analyze_undeclared(const Ast& ast) { return Analyzer(ast).run(); }

}  // namespace jinja
