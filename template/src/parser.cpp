#include "parser.hpp"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "builtins/registry.hpp"
#include "error_util.hpp"
#include "lexer.hpp"
#include "limits.hpp"
#include "stack.hpp"
#include "utf8.hpp"
#include "value.hpp"

namespace jinja {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view rstrip(std::string_view s) {
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}
std::string_view lstrip(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  return s;
}

// Binary operators by how tightly they bind, loosest first; every level is
// left-associative. The prefix `not` binds between `and` and the comparisons: `not a == b`
// is `not (a == b)`, `not a and b` is `(not a) and b`.
enum class Level : std::uint8_t { None, Or, And, Not, Compare, Sum, Concat, Product, Power };

struct Binary {
  Op op = Op::None;
  Level level = Level::None;
};

Level tighter(Level l) { return static_cast<Level>(static_cast<std::uint8_t>(l) + 1); }

// Source bytes per node, a little below what prompts and expression-dense templates
// measure, so that the tree's vectors are reserved once and do not grow: growing copies a
// vector into fresh memory, each page of which faults on first touch (at 1 MB that was most
// of the compile). Reserving too much costs address space only: pages never written are
// never mapped.
constexpr std::size_t kSourceBytesPerExpr = 3;
constexpr std::size_t kSourceBytesPerStmt = 8;
constexpr std::size_t kSourceBytesPerArg = 12;
constexpr std::size_t kSourceBytesPerConstant = 8;

// How many filter (and test) names a parse remembers the builtin of (see RecentLookups).
constexpr std::size_t kRecentLookups = 8;

// The tree's pool: room for the vectors reserved up front (expressions, statements, bodies
// and the scratch stack of pending statements) and for the first builtins bound, each start
// aligned.
// Arguments and constants, reserved on first use, take what is left and then the heap. Small
// enough for a tiny template that the allocator's fast path for small blocks serves it.
std::size_t pool_bytes(std::size_t source_size) {
  const std::size_t stmts = source_size / kSourceBytesPerStmt + 1;
  return (source_size / kSourceBytesPerExpr + 1) * sizeof(Expr) + stmts * sizeof(Stmt) +
         2 * stmts * sizeof(std::uint32_t) +
         2 * kRecentLookups * sizeof(BoundBuiltin) + 5 * alignof(std::max_align_t);
}

// The builtins a parse has looked up, by name. A template uses the same few filters and
// tests again and again, and a registry lookup (a binary search comparing names) costs
// several times a scan of the few names seen. The slots are left uninitialised until used,
// so a template without filters pays nothing.
template <class Fn>
class RecentLookups {
 public:
  static constexpr std::size_t kSlots = kRecentLookups;

  // The index in `bound` of the builtin `lookup` finds for `name`, appended there when it is
  // not among the recent ones; kNoNode when there is none.
  template <class Lookup>
  std::uint32_t find(std::string_view name, TreeVector<BoundBuiltin>& bound, Lookup lookup) {
    for (std::size_t i = 0; i < count_; ++i) {
      if (std::string_view(slots_[i].name, slots_[i].size) == name) return slots_[i].index;
    }
    std::uint32_t index = kNoNode;
    if (const Fn fn = lookup(name)) {
      if (bound.capacity() == 0) bound.reserve_first(2 * kSlots);
      bound.push_back(fn);
      index = static_cast<std::uint32_t>(bound.size() - 1);
    }
    slots_[count_ < kSlots ? count_++ : next_++ % kSlots] = {name.data(), name.size(), index};
    return index;
  }

 private:
  struct Slot {
    const char* name;
    std::size_t size;
    std::uint32_t index;
  };
  Slot slots_[kSlots];
  std::size_t count_ = 0, next_ = 0;
};

// Parsing stops at the first error: it is kept in error_, and from then on every step
// answers at once (a node id of kNoNode, or false), which its caller passes on. So no step
// returns an error object, and the common path checks one flag.
class Parser {
 public:
  Parser(std::string_view src, const StackRoom& stack, const Registry* registry)
      : src_(src),
        registry_(registry),
        lex_(src),
        ast_(pool_bytes(src.size())),
        stack_(stack),
        pending_(ast_.pool.get()) {
    ast_.exprs.reserve_first(src.size() / kSourceBytesPerExpr + 1);
    ast_.stmts.reserve_first(src.size() / kSourceBytesPerStmt + 1);
    ast_.bodies.reserve_first(src.size() / kSourceBytesPerStmt + 1);
    pending_.reserve_first(src.size() / kSourceBytesPerStmt + 1);
  }

  // Parses into `out`, an empty tree.
  [[nodiscard]] std::expected<void, Error> run(Ast& out) {
    parse_body({});
    // The height bound is noted where it is first passed and reported unless a syntax error
    // stands on an earlier line.
    if (too_deep_ && (!failed() || line_of(src_, *too_deep_) <= error_->line)) {
      return std::unexpected(syntax_error(*too_deep_, "expression is nested too deeply"));
    }
    if (failed()) return std::unexpected(std::move(*error_));
    ast_.root_begin = static_cast<std::uint32_t>(ast_.bodies.size());
    ast_.root_count = static_cast<std::uint32_t>(pending_.size());
    ast_.bodies.append(pending_.begin(), pending_.end());
    ast_.source = src_;
    out = std::move(ast_);
    return {};
  }

 private:
  // ---- errors ----------------------------------------------------------------------
  bool failed() const { return error_.has_value(); }

  Error syntax_error(std::uint32_t offset, std::string detail) const {
    Error e = make_error(ErrorKind::SyntaxError, std::move(detail));
    e.line = line_of(src_, offset);
    return e;
  }
  void fail_at(std::uint32_t offset, std::string detail) {
    if (!error_) error_ = syntax_error(offset, std::move(detail));
  }
  static std::string quoted(std::string_view text) {
    std::string q(1, '`');
    q.append(text).push_back('`');
    return q;
  }
  std::string describe(const Token& t) const {
    switch (t.kind) {
      case Tok::Eof: return "end of input";
      case Tok::VarEnd: return "end of variable block";
      case Tok::BlockEnd: return "end of block";
      case Tok::String: return "string";
      default: return quoted(text(t));
    }
  }
  // Fails at the current token; `expected` names what should have stood there, if anything.
  void unexpected(std::string_view expected) {
    if (tok_.kind == Tok::Bad) {
      const std::string_view bad = text(tok_);
      bool quote = bad == "'" || bad == "\"";
      return fail_at(tok_.offset, quote ? "unexpected end of string" : "unexpected character");
    }
    std::string d = "unexpected " + describe(tok_);
    if (!expected.empty()) d.append(", expected ").append(expected);
    fail_at(tok_.offset, std::move(d));
  }

  // ---- tokens ----------------------------------------------------------------------
  void advance() { lex_.next(tok_); }
  // Where the current token's text stands in the source, as the tree keeps it.
  SourceSpan span() const { return {tok_.offset, tok_.size}; }
  // A token's text: for strings with their quotes, for end markers the whole marker.
  std::string_view text(const Token& t) const { return {src_.data() + t.offset, t.size}; }
  Token peek() const {
    Lexer probe = lex_;
    Token t;
    probe.next(t);
    return t;
  }
  bool accept(Tok kind) {
    if (tok_.kind != kind) return false;
    advance();
    return true;
  }
  bool accept(Word word) {
    if (!tok_.is(word)) return false;
    advance();
    return true;
  }
  bool expect(Tok kind) {
    if (accept(kind)) return true;
    unexpected(quoted(spelling(kind)));
    return false;
  }
  // Ends a tag at its end marker (`%}`, or `}}` after an expression): the marker's
  // whitespace control applies to the text that follows, where the lexer is left.
  bool end_tag(Tok marker = Tok::BlockEnd) {
    if (tok_.kind != marker) {
      unexpected(marker == Tok::BlockEnd ? "end of block" : "end of variable block");
      return false;
    }
    strip_next_ = tok_.strip_after;
    lex_.set_pos(tok_.offset + tok_.size);
    return true;
  }

  bool enter(std::uint32_t offset) {
    if (++depth_ > limits::kMaxParseDepth || stack_.exhausted()) {
      fail_at(offset, "template is nested too deeply");
      return false;
    }
    return true;
  }
  void leave() { --depth_; }

  // ---- nodes -----------------------------------------------------------------------
  // The height of the subtree at `id` (0 when the part is absent).
  std::uint32_t height(std::uint32_t id) const {
    return id == kNoNode ? 0 : ast_.exprs[id].height_below + 1u;
  }
  template <class... Ids>
  std::uint32_t height(std::uint32_t id, Ids... more) const {
    return std::max(height(id), height(more...));
  }

  // Appends an expression of `kind` at `offset` whose children are in the tree already, the
  // tallest of them `below` high; `fill` sets its fields. The node is built in place: a copy
  // of a node just written field by field would stall on reading it back.
  template <class Fill>
  std::uint32_t add(ExprKind kind, std::uint32_t offset, std::uint32_t below, Fill fill) {
    Expr& e = ast_.exprs.emplace_back(kind);
    e.offset = offset;
    fill(e);
    // Long operator chains nest without recursion in the parser; bound their height so that
    // evaluating them cannot exhaust the stack.
    // A node over the bound is kept at the bound's height, so that every node above it is
    // over the bound too, as its true height would make it.
    if (below + 1 > limits::kMaxExprHeight) {
      if (!too_deep_) too_deep_ = offset;
      below = limits::kMaxExprHeight - 1;
    }
    static_assert(limits::kMaxExprHeight <= 256, "a node keeps its height less one in a byte");
    e.height_below = static_cast<std::uint8_t>(below);
    return static_cast<std::uint32_t>(ast_.exprs.size() - 1);
  }
  // A constant made by `make` (which returns the Value), written straight into its slot.
  template <class Make>
  std::uint32_t add_constant(std::uint32_t offset, Make make) {
    reserve_on_first_use(ast_.constants, kSourceBytesPerConstant);
    ast_.constants.emplace_made(make);
    const auto c = static_cast<std::uint32_t>(ast_.constants.size() - 1);
    return add(ExprKind::Const, offset, 0, [&](Expr& e) { e.constant = c; });
  }
  std::uint32_t add(const Stmt& s) {
    ast_.stmts.push_back(s);
    return static_cast<std::uint32_t>(ast_.stmts.size() - 1);
  }
  // Arguments and constants are reserved on first use: many prompts have none.
  template <class T>
  void reserve_on_first_use(TreeVector<T>& items, std::size_t source_bytes_per_item) {
    if (items.capacity() == 0) [[unlikely]] {
      items.reserve(src_.size() / source_bytes_per_item + 1);
    }
  }

  // Items of a list, call or target being read wait on pending_args_ from `mark` until
  // their node is made; nested ones stack above them. The same for statements of a body
  // on pending_, so that reading needs no vector per node or body.
  std::size_t args_mark() const { return pending_args_.size(); }
  std::size_t args_since(std::size_t mark) const { return pending_args_.size() - mark; }
  void push_arg(std::uint32_t expr, SourceSpan name = {}) {
    pending_args_.push_back({name, expr});
  }
  // Moves the items from `mark` into the tree; answers where they start there.
  std::uint32_t store_args(std::size_t mark) {
    reserve_on_first_use(ast_.args, kSourceBytesPerArg);
    auto begin = static_cast<std::uint32_t>(ast_.args.size());
    ast_.args.append(pending_args_.data() + mark, pending_args_.data() + pending_args_.size());
    pending_args_.truncate(mark);
    return begin;
  }
  // The items from `mark`, moved into the tree, as the argument list of `e`; `height` is
  // that of the tallest.
  struct ArgList {
    std::uint32_t begin = 0, count = 0, height = 0;
    void set(Expr& e) const {
      e.args_begin = begin;
      e.args_count = count;
    }
  };
  ArgList take_args(std::size_t mark) {
    const auto count = static_cast<std::uint32_t>(args_since(mark));
    std::uint32_t tallest = 0;
    for (std::size_t i = mark; i < pending_args_.size(); ++i) {
      tallest = std::max(tallest, height(pending_args_[i].expr));
    }
    return {store_args(mark), count, tallest};
  }
  std::uint32_t add_tuple(std::uint32_t offset, std::size_t mark) {
    const ArgList items = take_args(mark);
    return add(ExprKind::Tuple, offset, items.height, [&](Expr& e) { items.set(e); });
  }

  // A body, as the statements pending_ holds from `begin` (`count` of them).
  struct Segment {
    std::size_t begin = 0, count = 0;
  };
  Segment since(std::size_t mark) const { return {mark, pending_.size() - mark}; }
  std::pair<std::uint32_t, std::uint32_t> store_body(const std::uint32_t* ids, std::size_t count) {
    auto begin = static_cast<std::uint32_t>(ast_.bodies.size());
    ast_.bodies.append(ids, ids + count);
    return {begin, static_cast<std::uint32_t>(count)};
  }
  std::pair<std::uint32_t, std::uint32_t> store_body(Segment body) {
    return store_body(pending_.data() + body.begin, body.count);
  }
  // Ends a statement whose bodies were pending from `mark`: they are stored by now.
  void finish_stmt(const Stmt& s, std::size_t mark) {
    pending_.truncate(mark);
    pending_.push_back(add(s));
  }

  // ---- template structure ----------------------------------------------------------
  // Parses statements onto pending_ until end of input or a `{% word %}` in `stops`; the
  // stop word is left in stop_word_ with the lexer after the name.
  bool parse_body(std::initializer_list<Word> stops) {
    stop_word_ = Word::Other;
    while (true) {
      std::size_t start = lex_.pos();
      std::size_t open = src_.size();
      char kind = 0;
      for (std::size_t i = src_.find('{', start); i != std::string_view::npos && i + 1 < src_.size();
           i = src_.find('{', i + 1)) {
        char n = src_[i + 1];
        if (n == '{' || n == '%' || n == '#') {
          open = i;
          kind = n;
          break;
        }
      }
      std::string_view text = src_.substr(start, open - start);
      bool strip_before = open + 2 < src_.size() && src_[open + 2] == '-';
      if (strip_next_) text = lstrip(text);
      if (strip_before) text = rstrip(text);
      strip_next_ = false;
      if (!text.empty()) add_text(start, text);
      if (kind == 0) {
        lex_.set_pos(src_.size());
        if (stops.size() != 0) {
          tok_ = Token{};
          tok_.offset = static_cast<std::uint32_t>(src_.size());
          unexpected("end of block");
          return false;
        }
        return true;
      }
      std::size_t inner = open + 2;
      if (inner < src_.size() && (src_[inner] == '-' || src_[inner] == '+')) ++inner;
      lex_.set_pos(inner);
      lex_.reset_brackets();
      if (kind == '#') {
        if (!skip_comment(open)) return false;
        continue;
      }
      advance();
      if (kind == '{') {
        auto offset = static_cast<std::uint32_t>(open);
        std::uint32_t e = parse_expression();
        if (failed() || !end_tag(Tok::VarEnd)) return false;
        Stmt& s = ast_.stmts.emplace_back(StmtKind::Output);
        s.offset = offset;
        s.expr = e;
        pending_.push_back(static_cast<std::uint32_t>(ast_.stmts.size() - 1));
        continue;
      }
      if (tok_.kind != Tok::Name) {
        unexpected("statement name");
        return false;
      }
      if (tok_.word != Word::Other && std::find(stops.begin(), stops.end(), tok_.word) != stops.end()) {
        stop_word_ = tok_.word;
        stop_offset_ = tok_.offset;
        advance();
        return true;
      }
      if (!parse_statement(static_cast<std::uint32_t>(open))) return false;
    }
  }

  void add_text(std::size_t offset, std::string_view text) {
    Stmt& s = ast_.stmts.emplace_back(StmtKind::Data);
    s.offset = static_cast<std::uint32_t>(offset);
    s.text = {static_cast<std::uint32_t>(text.data() - src_.data()),
              static_cast<std::uint32_t>(text.size())};
    pending_.push_back(static_cast<std::uint32_t>(ast_.stmts.size() - 1));
  }

  bool skip_comment(std::size_t open) {
    std::size_t close = src_.find("#}", open + 2);
    if (close == std::string_view::npos) {
      tok_ = Token{};
      tok_.offset = static_cast<std::uint32_t>(src_.size());
      unexpected("end of comment");
      return false;
    }
    strip_next_ = close > open + 2 && src_[close - 1] == '-';
    lex_.set_pos(close + 2);
    return true;
  }

  // A body up to one of `stops`, counted as one level of nesting.
  bool parse_block_body(std::initializer_list<Word> stops, std::uint32_t offset) {
    if (!enter(offset)) return false;
    bool ok = parse_body(stops);
    leave();
    return ok;
  }

  // The end of an opening tag, a body up to `{% end %}` and that tag's end: the shape of
  // every block statement with a single body.
  bool parse_closed_body(Word end, std::uint32_t offset) {
    return end_tag() && parse_block_body({end}, offset) && end_tag();
  }

  bool parse_statement(std::uint32_t offset) {
    const Token word = tok_;
    advance();
    switch (word.word) {
      case Word::If: return parse_if(offset);
      case Word::For: return parse_for(offset);
      case Word::Set: return parse_set(offset);
      case Word::With: return parse_with(offset);
      case Word::Filter: return parse_filter_block(offset);
      case Word::Autoescape: return parse_autoescape(offset);
      case Word::Do: return parse_do(offset);
      case Word::Raw: return parse_raw(offset);
      default: break;
    }
    fail_at(offset, "unknown statement " + std::string(text(word)));
    return false;
  }

  // `{% autoescape expr %}body{% endautoescape %}`.
  bool parse_autoescape(std::uint32_t offset) {
    Stmt s{StmtKind::Autoescape};
    s.offset = offset;
    s.expr = parse_expression();
    return finish_block(s, Word::Endautoescape);
  }

  // The body of a block whose head (`s.expr`) is parsed, up to its end tag; then the block.
  bool finish_block(Stmt& s, Word end) {
    const std::size_t mark = pending_.size();
    if (failed() || !parse_closed_body(end, s.offset)) return false;
    std::tie(s.body_begin, s.body_count) = store_body(since(mark));
    finish_stmt(s, mark);
    return true;
  }

  bool parse_do(std::uint32_t offset) {
    Stmt s{StmtKind::Do};
    s.offset = offset;
    s.expr = parse_expression();
    if (failed() || !end_tag()) return false;
    pending_.push_back(add(s));
    return true;
  }

  // An `elif` is an `if` nested in the else branch of the one before it. The chain is read in
  // a loop and linked from its end, so that a long chain costs no parser stack.
  bool parse_if(std::uint32_t offset) {
    const std::size_t mark = pending_.size();
    const std::size_t first_branch = branches_.size();
    Segment other{pending_.size(), 0};
    for (std::uint32_t at = offset;;) {
      std::uint32_t cond = parse_expression();
      if (failed() || !end_tag()) return false;
      const std::size_t body = pending_.size();
      if (!parse_block_body({Word::Elif, Word::Else, Word::Endif}, at)) return false;
      branches_.push_back({at, cond, since(body)});
      if (stop_word_ == Word::Elif) {
        at = stop_offset_;
        continue;
      }
      if (stop_word_ == Word::Else) {
        if (!end_tag()) return false;
        const std::size_t else_mark = pending_.size();
        if (!parse_block_body({Word::Endif}, at)) return false;
        other = since(else_mark);
      }
      if (!end_tag()) return false;
      break;
    }
    std::uint32_t id = kNoNode;
    for (std::size_t k = branches_.size(); k-- > first_branch;) {
      const Branch& b = branches_[k];
      Stmt s{StmtKind::If};
      s.offset = b.offset;
      s.expr = b.cond;
      std::tie(s.body_begin, s.body_count) = store_body(b.body);
      std::tie(s.else_begin, s.else_count) = id == kNoNode ? store_body(other) : store_body(&id, 1);
      id = add(s);
    }
    branches_.resize(first_branch);
    pending_.truncate(mark);
    pending_.push_back(id);
    return true;
  }

  bool parse_for(std::uint32_t offset) {
    Stmt s{StmtKind::For};
    s.offset = offset;
    s.target = parse_target();
    if (failed()) return false;
    if (!accept(Word::In)) {
      unexpected("`in`");
      return false;
    }
    s.expr = parse_tuple_or([this] { return parse_binary(Level::Or); });
    if (failed()) return false;
    if (accept(Word::If)) {
      s.cond = parse_expression();
      if (failed()) return false;
    }
    if (accept(Word::Recursive)) s.recursive = true;
    if (!end_tag()) return false;
    const std::size_t mark = pending_.size();
    if (!parse_block_body({Word::Else, Word::Endfor}, offset)) return false;
    const Segment body = since(mark);
    Segment other{pending_.size(), 0};
    if (stop_word_ == Word::Else) {
      if (!end_tag() || !parse_block_body({Word::Endfor}, offset)) return false;
      other = since(body.begin + body.count);
    }
    if (!end_tag()) return false;
    std::tie(s.body_begin, s.body_count) = store_body(body);
    std::tie(s.else_begin, s.else_count) = store_body(other);
    finish_stmt(s, mark);
    return true;
  }

  bool parse_set(std::uint32_t offset) {
    Stmt s{StmtKind::Set};
    s.offset = offset;
    s.target = parse_target(true);
    if (failed()) return false;
    if (accept(Tok::Assign)) {
      s.expr = parse_tuple_or([this] { return parse_expression(); });
      if (failed() || !end_tag()) return false;
      pending_.push_back(add(s));
      return true;
    }
    s.kind = StmtKind::SetBlock;
    if (ast_.exprs[s.target].kind != ExprKind::Name) {
      fail_at(ast_.exprs[s.target].offset, "block set needs a plain name");
      return false;
    }
    if (tok_.kind == Tok::Pipe) {
      s.expr = parse_filters(kNoNode);
      if (failed()) return false;
    }
    const std::size_t mark = pending_.size();
    if (!parse_closed_body(Word::Endset, offset)) return false;
    std::tie(s.body_begin, s.body_count) = store_body(since(mark));
    finish_stmt(s, mark);
    return true;
  }

  bool parse_with(std::uint32_t offset) {
    Stmt s{StmtKind::With};
    s.offset = offset;
    // Pairs (target, value), as two args each.
    const std::size_t pairs = args_mark();
    while (tok_.kind != Tok::BlockEnd) {
      if (args_since(pairs) != 0 && !expect(Tok::Comma)) return false;
      std::uint32_t target = parse_target();
      if (failed() || !expect(Tok::Assign)) return false;
      std::uint32_t value = parse_expression();
      if (failed()) return false;
      push_arg(target);
      push_arg(value);
    }
    const std::size_t mark = pending_.size();
    if (!parse_closed_body(Word::Endwith, offset)) return false;
    s.args_count = static_cast<std::uint32_t>(args_since(pairs));
    s.args_begin = store_args(pairs);
    std::tie(s.body_begin, s.body_count) = store_body(since(mark));
    finish_stmt(s, mark);
    return true;
  }

  bool parse_filter_block(std::uint32_t offset) {
    Stmt s{StmtKind::FilterBlock};
    s.offset = offset;
    s.expr = parse_filters(kNoNode);
    return finish_block(s, Word::Endfilter);
  }

  bool parse_raw(std::uint32_t offset) {
    if (!end_tag()) return false;
    std::size_t start = lex_.pos();
    // The first `{% endraw %}` (with optional whitespace control) closes the block.
    for (std::size_t i = src_.find("{%", start); i != std::string_view::npos;
         i = src_.find("{%", i + 2)) {
      std::size_t j = i + 2;
      bool strip_before = j < src_.size() && src_[j] == '-';
      if (j < src_.size() && (src_[j] == '-' || src_[j] == '+')) ++j;
      while (j < src_.size() && is_space(src_[j])) ++j;
      if (src_.substr(j, 6) != "endraw") continue;
      j += 6;
      while (j < src_.size() && is_space(src_[j])) ++j;
      bool strip_after = j < src_.size() && src_[j] == '-';
      if (j < src_.size() && (src_[j] == '-' || src_[j] == '+')) ++j;
      if (src_.substr(j, 2) != "%}") continue;
      std::string_view text = src_.substr(start, i - start);
      if (strip_next_) text = lstrip(text);
      if (strip_before) text = rstrip(text);
      strip_next_ = strip_after;
      if (!text.empty()) add_text(start, text);
      lex_.set_pos(j + 2);
      return true;
    }
    fail_at(offset, "unexpected end of input, expected end of raw block");
    return false;
  }

  // ---- assignment targets ----------------------------------------------------------
  // The targets inside `( ... )`, after the opening bracket: one target, or a tuple.
  std::uint32_t parse_bracketed_targets() {
    std::uint32_t inner = parse_target(false);
    if (failed()) return kNoNode;
    const std::size_t items = args_mark();
    push_arg(inner);
    while (accept(Tok::Comma)) {
      if (tok_.kind == Tok::RParen) break;
      std::uint32_t more = parse_target(false);
      if (failed()) return kNoNode;
      push_arg(more);
    }
    if (!expect(Tok::RParen)) return kNoNode;
    if (args_since(items) == 1) {
      pending_args_.truncate(items);
      return inner;
    }
    return add_tuple(ast_.exprs[inner].offset, items);
  }

  // One name (`ns.attr` too when allowed), or a bracketed group of targets.
  std::uint32_t parse_one_target(bool allow_attr) {
    if (tok_.kind == Tok::LParen) {
      auto offset = tok_.offset;
      advance();
      if (!enter(offset)) return kNoNode;
      std::uint32_t inner = parse_bracketed_targets();
      leave();
      return inner;
    }
    if (tok_.kind != Tok::Name) {
      unexpected("identifier");
      return kNoNode;
    }
    const std::uint32_t offset = tok_.offset;
    const SourceSpan name = span();
    advance();
    if (allow_attr && tok_.kind == Tok::Dot) {
      advance();
      if (tok_.kind != Tok::Name) {
        unexpected("identifier");
        return kNoNode;
      }
      const std::uint32_t object = add_name(name);
      const SourceSpan attr = span();
      advance();
      return add(ExprKind::Attr, offset, height(object), [&](Expr& e) {
        e.attr = {attr, object};
      });
    }
    return add_name(name);
  }

  std::uint32_t parse_target(bool allow_attr = false) {
    std::uint32_t first = parse_one_target(allow_attr);
    if (failed() || tok_.kind != Tok::Comma) return first;
    const std::size_t items = args_mark();
    push_arg(first);
    while (accept(Tok::Comma)) {
      if (tok_.kind != Tok::Name && tok_.kind != Tok::LParen) break;
      std::uint32_t more = parse_one_target(allow_attr);
      if (failed()) return kNoNode;
      push_arg(more);
    }
    return add_tuple(ast_.exprs[first].offset, items);
  }

  // `a, b` without brackets builds a tuple where a statement allows it.
  template <class F>
  std::uint32_t parse_tuple_or(F item) {
    std::uint32_t first = item();
    if (failed() || tok_.kind != Tok::Comma) return first;
    const std::size_t items = args_mark();
    push_arg(first);
    while (accept(Tok::Comma)) {
      if (tok_.kind == Tok::BlockEnd || tok_.is(Word::If) || tok_.is(Word::Recursive)) break;
      std::uint32_t more = item();
      if (failed()) return kNoNode;
      push_arg(more);
    }
    return add_tuple(ast_.exprs[first].offset, items);
  }

  // ---- expressions -----------------------------------------------------------------
  std::uint32_t parse_expression() {
    if (!enter(tok_.offset)) return kNoNode;
    std::uint32_t e = parse_binary(Level::Or);
    if (!failed() && tok_.is(Word::If)) e = parse_conditionals(e);
    leave();
    return e;
  }

  std::uint32_t parse_ifexpr() {
    std::uint32_t value = parse_binary(Level::Or);
    return failed() || !tok_.is(Word::If) ? value : parse_conditionals(value);
  }

  // `value if cond else other` from the `if`, as often as it follows.
  std::uint32_t parse_conditionals(std::uint32_t value) {
    while (!failed() && tok_.is(Word::If)) {
      auto offset = tok_.offset;
      advance();
      std::uint32_t cond = parse_binary(Level::Or);
      if (failed()) return kNoNode;
      std::uint32_t other = kNoNode;
      if (accept(Word::Else)) {
        // `a if b else c if d else ...` nests to the right: bound it like brackets.
        if (!enter(offset)) return kNoNode;
        other = parse_ifexpr();
        leave();
        if (failed()) return kNoNode;
      }
      value = add(ExprKind::Cond, offset, height(value, cond, other),
                  [&](Expr& e) { e.cond = {value, cond, other}; });
    }
    return value;
  }

  std::uint32_t binary(Op op, std::uint32_t lhs, std::uint32_t rhs, std::uint32_t offset) {
    return add(ExprKind::Binary, offset, height(lhs, rhs), [&](Expr& e) {
      e.op = op;
      e.binary = {lhs, rhs};
    });
  }

  // The binary operator at the current token, if any. `not` is one only before `in`.
  Binary binary_operator() const {
    switch (tok_.kind) {
      case Tok::Plus: return {Op::Add, Level::Sum};
      case Tok::Minus: return {Op::Sub, Level::Sum};
      case Tok::Tilde: return {Op::Concat, Level::Concat};
      case Tok::Star: return {Op::Mul, Level::Product};
      case Tok::Slash: return {Op::Div, Level::Product};
      case Tok::SlashSlash: return {Op::FloorDiv, Level::Product};
      case Tok::Percent: return {Op::Mod, Level::Product};
      case Tok::StarStar: return {Op::Pow, Level::Power};
      case Tok::Eq: return {Op::Eq, Level::Compare};
      case Tok::Ne: return {Op::Ne, Level::Compare};
      case Tok::Lt: return {Op::Lt, Level::Compare};
      case Tok::Le: return {Op::Le, Level::Compare};
      case Tok::Gt: return {Op::Gt, Level::Compare};
      case Tok::Ge: return {Op::Ge, Level::Compare};
      case Tok::Name:
        switch (tok_.word) {
          case Word::Or: return {Op::Or, Level::Or};
          case Word::And: return {Op::And, Level::And};
          case Word::In: return {Op::In, Level::Compare};
          case Word::Not:
            if (peek().is(Word::In)) return {Op::NotIn, Level::Compare};
            return {};
          default: return {};
        }
      default: return {};
    }
  }

  // Precedence climbing: an operand, then every operator binding at least as tightly as
  // `min`, each with a right operand of the levels tighter than its own. The parser's stack
  // grows with the number of levels, not with the length of a chain.
  std::uint32_t parse_binary(Level min) { return continue_binary(parse_operand(min), min); }

  // An operand of the operators from `min` up: `not` prefixes one only up to its own level.
  std::uint32_t parse_operand(Level min) {
    return min <= Level::Not && tok_.is(Word::Not) ? parse_not() : parse_unary(true);
  }

  // The operators after `lhs` that bind at least as tightly as `min`.
  std::uint32_t continue_binary(std::uint32_t lhs, Level min) {
    while (!failed()) {
      const Binary op = binary_operator();
      if (op.level == Level::None || op.level < min) break;
      if (op.level == Level::Compare) {
        lhs = parse_comparisons(lhs);
        continue;
      }
      auto offset = tok_.offset;
      advance();
      std::uint32_t rhs = parse_right_operand(op.level);
      if (failed()) return kNoNode;
      lhs = binary(op.op, lhs, rhs, offset);
    }
    return failed() ? kNoNode : lhs;
  }

  // The right operand of an operator of `level`: parse_binary(tighter(level)), but its loop is
  // entered only when an operator binding tighter follows, which most operands lack.
  std::uint32_t parse_right_operand(Level level) {
    const Level min = tighter(level);
    const std::uint32_t operand = parse_operand(min);
    if (failed()) return kNoNode;
    const Level next = binary_operator().level;
    return next == Level::None || next < min ? operand : continue_binary(operand, min);
  }

  // A chain `a < b < c` means `a < b and b < c`.
  std::uint32_t parse_comparisons(std::uint32_t left) {
    std::uint32_t chain = kNoNode;
    for (Binary op = binary_operator(); op.level == Level::Compare; op = binary_operator()) {
      auto offset = tok_.offset;
      advance();
      if (op.op == Op::NotIn) advance();
      std::uint32_t right = parse_right_operand(Level::Compare);
      if (failed()) return kNoNode;
      std::uint32_t cmp = binary(op.op, left, right, offset);
      chain = chain == kNoNode ? cmp : binary(Op::And, chain, cmp, offset);
      left = right;
    }
    return chain;
  }

  std::uint32_t parse_not() {
    auto offset = tok_.offset;
    advance();
    if (!enter(offset)) return kNoNode;
    std::uint32_t inner = tok_.is(Word::Not) ? parse_not() : parse_binary(Level::Compare);
    leave();
    if (failed()) return kNoNode;
    return add_unary(Op::Not, inner, offset);
  }

  // A signed operand with its postfix operations and, unless it is the operand of a sign
  // or a test, its filters and tests.
  std::uint32_t parse_unary(bool with_filter) {
    auto offset = tok_.offset;
    if (!enter(offset)) return kNoNode;
    std::uint32_t node = kNoNode;
    if (tok_.kind == Tok::Name && tok_.word == Word::Other) {
      // A plain name, the most common operand, without parse_primary's dispatch.
      node = add_name(span());
      advance();
    } else {
      node = parse_signed_or_primary(offset);
      if (failed()) {
        leave();
        return kNoNode;
      }
    }
    // Most operands have no postfix and no filter: the token after them says so. The rest
    // is out of line, so that the common path keeps a small frame.
    if (starts_postfix() || (with_filter && starts_filter_or_test())) [[unlikely]] {
      node = parse_suffixes(node, with_filter);
    }
    leave();
    return node;
  }

  // A signed operand from its sign at `offset`, or any other primary.
  [[gnu::noinline]] std::uint32_t parse_signed_or_primary(std::uint32_t offset) {
    if (tok_.kind != Tok::Minus && tok_.kind != Tok::Plus) return parse_primary();
    const Op op = tok_.kind == Tok::Minus ? Op::Neg : Op::Pos;
    advance();
    const std::uint32_t inner = parse_unary(false);
    if (failed()) return kNoNode;
    return add_unary(op, inner, offset);
  }

  // The postfix operations after `node` and, `with_filter`, its filters and tests.
  [[gnu::noinline]] std::uint32_t parse_suffixes(std::uint32_t node, bool with_filter) {
    if (starts_postfix()) node = parse_postfix(node);
    if (!failed() && with_filter && starts_filter_or_test()) node = parse_filter_chain(node);
    return failed() ? kNoNode : node;
  }

  std::uint32_t add_unary(Op op, std::uint32_t operand, std::uint32_t offset) {
    return add(ExprKind::Unary, offset, height(operand), [&](Expr& e) {
      e.op = op;
      e.unary = {operand};
    });
  }
  // A name's node stands at the name.
  std::uint32_t add_name(SourceSpan name) {
    return add(ExprKind::Name, name.offset, 0, [&](Expr& e) { e.named = {name}; });
  }

  std::uint32_t parse_primary() {
    const std::uint32_t offset = tok_.offset;
    switch (tok_.kind) {
      case Tok::Name: {
        const Word word = tok_.word;
        const SourceSpan name = span();
        advance();
        switch (word) {
          case Word::True: return add_constant(offset, [] { return Value::from_bool(true); });
          case Word::False: return add_constant(offset, [] { return Value::from_bool(false); });
          case Word::None: return add_constant(offset, [] { return Value::none(); });
          default: return add_name(name);
        }
      }
      case Tok::String: {
        // Adjacent strings join into one: 'a' "b".
        const std::string_view first = text(tok_);
        advance();
        const std::string_view plain = first.substr(1, first.size() - 2);
        if (tok_.kind != Tok::String && plain.find('\\') == std::string_view::npos) {
          return add_constant(offset, [plain] { return Value::from_string(plain); });
        }
        std::string text;
        if (!unescape(first, offset, text)) return kNoNode;
        while (tok_.kind == Tok::String) {
          if (!unescape(this->text(tok_), tok_.offset, text)) return kNoNode;
          advance();
        }
        return add_constant(offset, [&text] { return Value::from_string(text); });
      }
      case Tok::Int: return parse_int();
      case Tok::Float: {
        double d = 0;
        if (!parse_float(text(tok_), d)) {
          fail_at(offset, "invalid float");
          return kNoNode;
        }
        advance();
        return add_constant(offset, [d] { return Value::from_float(d); });
      }
      case Tok::LParen: return parse_paren();
      case Tok::LBracket: return parse_list();
      case Tok::LBrace: return parse_map();
      default: break;
    }
    unexpected("");
    return kNoNode;
  }

  // The lexer checked the form; '_' separators are dropped. Beyond a double's range, a
  // literal reads as infinity when too large and as zero when too small, as Python reads it.
  static bool parse_float(std::string_view text, double& d) {
    std::string clean;
    if (text.find('_') != std::string_view::npos) {
      for (char c : text) if (c != '_') clean.push_back(c);
      text = clean;
    }
    auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
      d = decimal_magnitude(text) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
      return true;
    }
    return r.ec == std::errc{};
  }

  // The power of ten of a float literal's leading digit (2 for `123.4`, -3 for `0.0012`),
  // the exponent saturated; only its sign matters to a literal out of range.
  static long decimal_magnitude(std::string_view text) {
    std::size_t i = 0;
    long int_digits = 0, leading_zeros = 0;
    bool nonzero = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      nonzero = nonzero || text[i] != '0';
      if (nonzero) ++int_digits;
    }
    if (i < text.size() && text[i] == '.') {
      for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        nonzero = nonzero || text[i] != '0';
        if (!nonzero) ++leading_zeros;
      }
    }
    long exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
      ++i;
      const bool negative = i < text.size() && text[i] == '-';
      if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
      for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        exponent = std::min<long>(exponent * 10 + (text[i] - '0'), 1L << 30);
      }
      if (negative) exponent = -exponent;
    }
    return int_digits > 0 ? int_digits - 1 + exponent : exponent - leading_zeros - 1;
  }

  std::uint32_t parse_int() {
    auto offset = tok_.offset;
    // Decimal, or hexadecimal, octal, binary after 0x, 0o, 0b (the lexer checked the digits).
    std::string_view text = this->text(tok_);
    unsigned base = 10;
    if (text.size() > 2 && text[0] == '0') {
      switch (text[1] | 0x20) {
        case 'x': base = 16; break;
        case 'o': base = 8; break;
        case 'b': base = 2; break;
        default: break;
      }
      if (base != 10) text.remove_prefix(2);
    }
    std::uint64_t value = 0;
    for (char c : text) {
      if (c == '_') continue;
      const char lower = static_cast<char>(c | 0x20);
      unsigned digit = lower >= 'a' ? static_cast<unsigned>(lower - 'a' + 10)
                                    : static_cast<unsigned>(c - '0');
      // Checked without a division, which would cost more than the rest of the digit.
      if (__builtin_mul_overflow(value, base, &value) ||
          __builtin_add_overflow(value, digit, &value)) {
        fail_at(offset, "invalid integer (too large)");
        return kNoNode;
      }
    }
    advance();
    return add_constant(offset, [value] { return Value::from_uint(value); });
  }

  // The text of a string token (quotes included) at `offset`, escapes read, onto `out`.
  bool unescape(std::string_view token, std::uint32_t offset, std::string& out) {
    std::string_view s = token.substr(1, token.size() - 2);
    for (std::size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if (c != '\\' || i + 1 >= s.size()) {
        out.push_back(c);
        continue;
      }
      char n = s[++i];
      switch (n) {
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case 'r': out.push_back('\r'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case '\\': case '\'': case '"': case '/': out.push_back(n); break;
        case 'x': {
          auto byte = hex(s, i + 1, 2);
          if (!byte) return bad_escape(offset);
          i += 2;
          detail::append_utf8(out, *byte);
          break;
        }
        case 'u': {
          auto cp = hex(s, i + 1, 4);
          if (!cp) return bad_escape(offset);
          i += 4;
          std::uint32_t code = *cp;
          if (code >= 0xD800 && code < 0xDC00 && s.substr(i + 1, 2) == "\\u") {
            auto low = hex(s, i + 3, 4);
            if (low && *low >= 0xDC00 && *low < 0xE000) {
              code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
              i += 6;
            }
          }
          if (code >= 0xD800 && code < 0xE000) return bad_escape(offset);
          detail::append_utf8(out, code);
          break;
        }
        default:
          // Unknown escapes stay as written, backslash included.
          out.push_back('\\');
          out.push_back(n);
      }
    }
    return true;
  }
  bool bad_escape(std::uint32_t offset) {
    fail_at(offset, "bad string escape");
    return false;
  }

  static std::optional<std::uint32_t> hex(std::string_view s, std::size_t at, std::size_t n) {
    if (at + n > s.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t k = at; k < at + n; ++k) {
      char c = s[k];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return std::nullopt;
    }
    return v;
  }

  // Comma-separated expressions up to `close`, a trailing comma allowed, onto pending_args_.
  // Answers whether a comma was seen.
  bool parse_items(Tok close) {
    bool comma = false;
    while (tok_.kind != close) {
      std::uint32_t e = parse_expression();
      if (failed()) return false;
      push_arg(e);
      if (!accept(Tok::Comma)) break;
      comma = true;
    }
    return comma;
  }

  std::uint32_t parse_paren() {
    auto offset = tok_.offset;
    advance();
    const std::size_t items = args_mark();
    const bool tuple = parse_items(Tok::RParen);
    if (failed() || !expect(Tok::RParen)) return kNoNode;
    if (args_since(items) == 1 && !tuple) {
      std::uint32_t inner = pending_args_[items].expr;
      pending_args_.truncate(items);
      return inner;
    }
    return add_tuple(offset, items);
  }

  std::uint32_t parse_list() {
    auto offset = tok_.offset;
    advance();
    const std::size_t items = args_mark();
    parse_items(Tok::RBracket);
    if (failed() || !expect(Tok::RBracket)) return kNoNode;
    const ArgList elements = take_args(items);
    return add(ExprKind::List, offset, elements.height, [&](Expr& e) { elements.set(e); });
  }

  std::uint32_t parse_map() {
    auto offset = tok_.offset;
    advance();
    const std::size_t items = args_mark();
    while (tok_.kind != Tok::RBrace) {
      std::uint32_t k = parse_expression();
      if (failed() || !expect(Tok::Colon)) return kNoNode;
      std::uint32_t v = parse_expression();
      if (failed()) return kNoNode;
      push_arg(k);
      push_arg(v);
      if (!accept(Tok::Comma)) break;
    }
    if (!expect(Tok::RBrace)) return kNoNode;
    const ArgList entries = take_args(items);
    return add(ExprKind::Map, offset, entries.height, [&](Expr& e) { entries.set(e); });
  }

  bool starts_postfix() const {
    return tok_.kind == Tok::Dot || tok_.kind == Tok::LBracket || tok_.kind == Tok::LParen;
  }
  bool starts_filter_or_test() const { return tok_.kind == Tok::Pipe || tok_.is(Word::Is); }

  std::uint32_t parse_postfix(std::uint32_t node) {
    while (true) {
      auto offset = tok_.offset;
      if (accept(Tok::Dot)) {
        if (tok_.kind == Tok::Name) {
          const SourceSpan name = span();
          advance();
          node = add(ExprKind::Attr, offset, height(node), [&](Expr& e) {
            e.attr = {name, node};
          });
        } else if (tok_.kind == Tok::Int) {
          // `items.0` is item access with an integer.
          std::uint32_t index = parse_int();
          if (failed()) return kNoNode;
          node = add(ExprKind::Item, offset, height(node, index),
                     [&](Expr& e) { e.item = {node, index}; });
        } else {
          unexpected("identifier");
          return kNoNode;
        }
      } else if (tok_.kind == Tok::LBracket) {
        node = parse_subscript(node);
        if (failed()) return kNoNode;
      } else if (tok_.kind == Tok::LParen) {
        ArgList args;
        if (!parse_call_args(args)) return kNoNode;
        node = add(ExprKind::Call, offset, std::max(height(node), args.height), [&](Expr& e) {
          e.call = {node};
          args.set(e);
        });
      } else {
        return node;
      }
    }
  }

  std::uint32_t parse_subscript(std::uint32_t node) {
    auto offset = tok_.offset;
    advance();
    std::uint32_t parts[3] = {kNoNode, kNoNode, kNoNode};
    int colons = 0;
    while (true) {
      if (tok_.kind == Tok::Colon) {
        if (++colons > 2) {
          unexpected("`]`");
          return kNoNode;
        }
        advance();
        continue;
      }
      if (tok_.kind == Tok::RBracket) break;
      if (parts[colons] != kNoNode) {
        unexpected("`]`");
        return kNoNode;
      }
      parts[colons] = parse_expression();
      if (failed()) return kNoNode;
    }
    advance();
    if (colons == 0 && parts[0] == kNoNode) {
      fail_at(offset, "unexpected `]`");
      return kNoNode;
    }
    if (colons == 0) {
      return add(ExprKind::Item, offset, height(node, parts[0]),
                 [&](Expr& e) { e.item = {node, parts[0]}; });
    }
    return add(ExprKind::Slice, offset, height(node, parts[0], parts[1], parts[2]),
               [&](Expr& e) { e.slice = {node, parts[0], parts[1], parts[2]}; });
  }

  // `( args )` of a call, filter or test, from the opening bracket.
  bool parse_call_args(ArgList& out) {
    advance();  // (
    const std::size_t args = args_mark();
    bool keyword_seen = false;
    while (tok_.kind != Tok::RParen) {
      SourceSpan name;
      if (tok_.kind == Tok::Name && peek().kind == Tok::Assign) {
        name = span();
        advance();
        advance();
      }
      if (name.empty() && keyword_seen) {
        fail_at(tok_.offset, "non-keyword arg after keyword arg");
        return false;
      }
      keyword_seen = keyword_seen || !name.empty();
      std::uint32_t value = parse_expression();
      if (failed()) return false;
      push_arg(value, name);
      if (!accept(Tok::Comma)) break;
    }
    if (!expect(Tok::RParen)) return false;
    out = take_args(args);
    return true;
  }

  // `|name(args)` and `is [not] name args` after an operand.
  std::uint32_t parse_filter_chain(std::uint32_t node) {
    while (true) {
      if (tok_.kind == Tok::Pipe) {
        node = parse_filters(node, true);
        if (failed()) return kNoNode;
      } else if (tok_.is(Word::Is)) {
        auto offset = tok_.offset;
        advance();
        const bool negated = accept(Word::Not);
        if (tok_.kind != Tok::Name) {
          unexpected("identifier");
          return kNoNode;
        }
        const SourceSpan name = span();
        const std::uint32_t builtin = bound_test(text(tok_));
        advance();
        ArgList args;
        if (tok_.kind == Tok::LParen) {
          if (!parse_call_args(args)) return kNoNode;
        } else if (starts_test_argument()) {
          std::uint32_t arg = parse_unary(false);
          if (failed()) return kNoNode;
          const std::size_t mark = args_mark();
          push_arg(arg);
          args = take_args(mark);
        }
        node = add(ExprKind::Test, offset, std::max(height(node), args.height), [&](Expr& e) {
          e.test = {name, node, builtin};
          e.negated = negated;
          args.set(e);
        });
      } else {
        return node;
      }
    }
  }

  // Where the tree keeps the builtin a filter or test of `name` is bound to (kNoNode
  // without a registry, or for a name it does not know).
  std::uint32_t bound_filter(std::string_view name) {
    if (registry_ == nullptr) return kNoNode;
    return filters_.find(name, ast_.builtins,
                         [this](std::string_view n) { return registry_->filter(n); });
  }
  std::uint32_t bound_test(std::string_view name) {
    if (registry_ == nullptr) return kNoNode;
    return tests_.find(name, ast_.builtins,
                       [this](std::string_view n) { return registry_->test(n); });
  }

  bool starts_test_argument() const {
    switch (tok_.kind) {
      case Tok::String:
      case Tok::Int:
      case Tok::Float: return true;
      case Tok::Name:
        switch (tok_.word) {
          case Word::Else: case Word::Or: case Word::And: case Word::If: case Word::Is:
          case Word::In: case Word::Not: return false;
          default: return true;
        }
      case Tok::LBracket:
      case Tok::LBrace:
      case Tok::Minus: return true;
      default: return false;
    }
  }

  // A run of `|name(args)`; with `one` false the first `|` is not required (filter block).
  std::uint32_t parse_filters(std::uint32_t node, bool one = false) {
    bool first = true;
    while (tok_.kind == Tok::Pipe ||
           (first && !one && node == kNoNode && tok_.kind == Tok::Name)) {
      // Errors of a filter point at its `|`, where the application starts.
      auto offset = tok_.offset;
      accept(Tok::Pipe);
      first = false;
      if (tok_.kind != Tok::Name) {
        unexpected("identifier");
        return kNoNode;
      }
      const SourceSpan name = span();
      const std::uint32_t builtin = bound_filter(text(tok_));
      advance();
      ArgList args;
      if (tok_.kind == Tok::LParen && !parse_call_args(args)) return kNoNode;
      node = add(ExprKind::Filter, offset, std::max(height(node), args.height), [&](Expr& e) {
        e.filter = {name, node, builtin};
        args.set(e);
      });
      if (one) return node;
    }
    return node;
  }

  std::string_view src_;
  const Registry* registry_;
  RecentLookups<BuiltinFilter> filters_;
  RecentLookups<BuiltinTest> tests_;
  Lexer lex_;
  Token tok_;
  Ast ast_;
  std::optional<Error> error_;
  std::size_t depth_ = 0;
  StackRoom stack_;
  std::optional<std::uint32_t> too_deep_;
  bool strip_next_ = false;
  Word stop_word_ = Word::Other;
  std::uint32_t stop_offset_ = 0;
  // Scratch stacks shared by every level of the parse (see args_mark).
  // The pending statements take the tree's pool: the tree run() hands out owns it before the
  // parser ends.
  TreeVector<std::uint32_t> pending_;
  TreeVector<Arg> pending_args_;
  struct Branch {
    std::uint32_t offset, cond;
    Segment body;
  };
  std::vector<Branch> branches_;
};

}  // namespace

std::uint32_t line_of(std::string_view source, std::uint32_t offset) {
  offset = std::min<std::uint32_t>(offset, static_cast<std::uint32_t>(source.size()));
  return 1 + static_cast<std::uint32_t>(std::count(source.begin(), source.begin() + offset, '\n'));
}

std::expected<Ast, Error> parse_template(std::string_view source) {
  return parse_template(source, StackRoom(), nullptr);
}

std::expected<Ast, Error> parse_template(std::string_view source, const StackRoom& stack,
                                         const Registry* registry) {
  Ast ast;
  auto parsed = parse_template_into(ast, source, stack, registry);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return ast;
}

std::expected<void, Error> parse_template_into(Ast& ast, std::string_view source,
                                               const StackRoom& stack, const Registry* registry) {
  return Parser(source, stack, registry).run(ast);
}

}  // namespace jinja
