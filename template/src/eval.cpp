// The tree-walking evaluator.
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>

#include "builtins/registry.hpp"
#include "builtins/support.hpp"
#include "environment.hpp"
#include "limits.hpp"
#include "objects.hpp"
#include "ops.hpp"
#include "parser.hpp"
#include "state.hpp"
#include "utf8.hpp"

namespace jinja {

namespace {

std::unexpected<Error> undefined_error() { return fail(ErrorKind::UndefinedError); }

// The name a loop binds its loop object to; one text, so that its binding keeps one name
// from one iteration to the next (see State::push_binding).
constexpr std::string_view kLoopName = "loop";

// A character of a UTF-8 string is a byte and the continuation bytes after it; this is where
// the one starting at byte `i` ends.
std::size_t char_end(std::string_view s, std::size_t i) {
  std::size_t n = 1;
  while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
  return i + n;
}

using detail::is_ascii;

std::size_t char_count(std::string_view s) {
  if (is_ascii(s)) return s.size();
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i = char_end(s, i)) ++n;
  return n;
}

// Characters of a UTF-8 string, each as its own string.
std::vector<Value> characters(std::string_view s) {
  std::vector<Value> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t end = char_end(s, i);
    out.push_back(Value::from_string(std::string(s.substr(i, end - i))));
    i = end;
  }
  return out;
}

// The characters of `s` at start, start + step, ... short of stop, as one string. Indexing a
// string never splits it into one value per character: it is read in place.
std::string string_slice(std::string_view s, std::int64_t start, std::int64_t stop,
                         std::int64_t step) {
  std::string out;
  // The stride as a magnitude; -step would overflow for the most negative step.
  const std::uint64_t stride = step > 0 ? static_cast<std::uint64_t>(step)
                                        : static_cast<std::uint64_t>(-(step + 1)) + 1;
  const auto wanted = [&](std::int64_t j) {
    return step > 0 ? j >= start && j < stop && static_cast<std::uint64_t>(j - start) % stride == 0
                    : j <= start && j > stop && static_cast<std::uint64_t>(start - j) % stride == 0;
  };
  if (is_ascii(s)) {
    if (step == 1) return std::string(s.substr(static_cast<std::size_t>(start),
                                               static_cast<std::size_t>(std::max(stop - start, std::int64_t{0}))));
    for (std::int64_t j = start; step > 0 ? j < stop : j > stop; j += step) {
      out.push_back(s[static_cast<std::size_t>(j)]);
    }
    return out;
  }
  std::vector<std::string_view> picked;
  std::int64_t j = 0;
  for (std::size_t i = 0; i < s.size(); ++j) {
    std::size_t end = char_end(s, i);
    if (wanted(j)) picked.push_back(s.substr(i, end - i));
    i = end;
  }
  if (step < 0) std::reverse(picked.begin(), picked.end());
  for (std::string_view c : picked) out += c;
  return out;
}

// Python's slice index normalisation.
std::int64_t clamp_index(std::int64_t i, std::int64_t n, std::int64_t lo, std::int64_t hi) {
  if (i < 0) i += n;
  return std::clamp(i, lo, hi);
}

}  // namespace

namespace {

// What a caller handed in, in bytes: the template source, each string's bytes and 8 for
// any other value of the context. The walk ends once the sum reaches what gives the largest
// bound, and after a bounded number of values, since a context may share parts many times.
std::size_t input_bytes(std::size_t source_bytes, const Value& context) {
  constexpr std::size_t kEnough = limits::kMaxSizeBound / limits::kInputFactor;
  constexpr std::size_t kMaxVisits = std::size_t{4} << 20;
  std::size_t sum = source_bytes;
  std::vector<const Value*> todo{&context};
  for (std::size_t visits = 0; !todo.empty() && sum < kEnough && visits < kMaxVisits; ++visits) {
    const Value& v = *todo.back();
    todo.pop_back();
    switch (v.kind()) {
      case Value::Kind::String: sum += v.as_string().size(); break;
      case Value::Kind::Seq:
        for (const Value& item : v.as_seq()) todo.push_back(&item);
        break;
      case Value::Kind::Map:
        for (const auto& [key, item] : v.as_map()) {
          todo.push_back(&key);
          todo.push_back(&item);
        }
        break;
      default: sum += 8;
    }
  }
  return sum;
}

}  // namespace

State::State(const Environment::Impl& env, const TemplateData& tpl, Value context,
             const RenderOptions& options)
    : env_(env),
      tpl_(tpl),
      ast_(tpl.ast),
      context_(std::move(context)),
      tracks_taint_(static_cast<bool>(env.tainted_output)),
      stack_(env.stack.for_this_thread()),
      options_(options) {}

std::size_t State::max_string_bytes() const {
  if (!max_bytes_) {
    const std::size_t input = input_bytes(tpl_.source.size(), context_);
    max_bytes_ = std::clamp(limits::kInputFactor * input, limits::kMinSizeBound,
                            limits::kMaxSizeBound);
  }
  return *max_bytes_;
}

const Registry& State::registry() const { return *env_.registry; }

bool State::has_filter(std::string_view name) const {
  return env_.user_filter(name) != nullptr || env_.registry->filter(name) != nullptr;
}

bool State::tainted(const Args& args) const { return tracks_taint_ && args.holds_taint(); }

// ---- limits and checks ------------------------------------------------------------------

std::expected<void, Error> State::string_size_failure(std::size_t bytes) const {
  if (!within_size_bound(bytes)) return fail(ErrorKind::LimitExceeded, "string is too long");
  return {};
}

std::expected<void, Error> State::check_built_string(const Value& v) const {
  if (v.kind() != Value::Kind::String) return {};
  return check_string_size(v.as_string().size());
}

std::expected<void, Error> State::check_seq_size(std::size_t elements) const {
  if (elements > limits::kMaxSeqLength) {
    return fail(ErrorKind::LimitExceeded, "sequence is too long");
  }
  return {};
}

std::expected<void, Error> State::settle_work() const {
  if (work_ > limits::kMaxWork) return fail(ErrorKind::LimitExceeded, "the render does too much work");
  if (work_ >= next_interrupt_check_) {
    next_interrupt_check_ = work_ + limits::kInterruptPeriod;
    if (options_.interrupted && options_.interrupted()) {
      return fail(ErrorKind::Interrupted, "the caller stopped the render");
    }
  }
  return {};
}

State::Done State::too_many_iterations() {
  return fail(ErrorKind::LimitExceeded, "too many loop iterations");
}

std::expected<void, Error> State::charge_sort(std::size_t n) const {
  std::uint64_t log = std::bit_width(n);
  return charge(n * log * limits::kElementWork);
}

CompareCost State::compare_cost() const {
  return CompareCost{.budget = limits::kMaxWork - std::min(work_, limits::kMaxWork), .spent = 0};
}

PrintLimit State::print_limit(const std::string& out) const {
  return PrintLimit(out, max_string_bytes(), [this](std::size_t bytes) {
    auto r = charge(bytes * limits::kPrintWork);
    if (!r) print_failure_ = std::move(r.error());
    return r.has_value();
  });
}

std::expected<void, Error> State::printed(PrintLimit& limit, const std::string& out) const {
  limit.finish(out);
  if (!print_failure_) return {};
  Error failure = std::move(*print_failure_);
  print_failure_.reset();
  return std::unexpected(std::move(failure));
}

std::expected<std::string, Error> State::print(const Value& v) const {
  if (v.kind() == Value::Kind::String) return std::string(v.as_string());
  return print_repr(v);
}

std::expected<std::string, Error> State::print_repr(const Value& v) const {
  std::string text;
  PrintLimit limit = print_limit(text);
  append_repr(text, v, limit);
  if (auto r = printed(limit, text); !r) return std::unexpected(r.error());
  // A print stops expanding a value past the bound: such text is cut and fails here.
  if (auto r = check_string_size(text.size()); !r) return std::unexpected(r.error());
  return text;
}

std::expected<std::strong_ordering, Error> State::compare(const Value& a, const Value& b) const {
  CompareCost cost = compare_cost();
  auto order = compare_values(a, b, cost);
  if (auto r = charge(cost.spent); !r) return std::unexpected(r.error());
  return order;
}

std::expected<bool, Error> State::equal(const Value& a, const Value& b) const {
  CompareCost cost = compare_cost();
  bool same = values_equal(a, b, cost);
  if (auto r = charge(cost.spent); !r) return std::unexpected(r.error());
  return same;
}

namespace {
// What reading or building a value costs: a string's bytes, a sequence's elements.
std::uint64_t size_cost(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::String: return v.as_string().size();
    case Value::Kind::Seq: return v.as_seq().size() * limits::kElementWork;
    case Value::Kind::Map: return v.as_map().size() * limits::kElementWork;
    default: return 1;
  }
}

// Indexing and slicing walk a string character by character, a few times the cost of a scan.
constexpr std::uint64_t kWalkWork = 4;

// Filters, tests and methods read a string whole; a sequence is charged where it is walked
// (State::iterate), so that taking its length or first item stays cheap.
std::uint64_t string_cost(const Value& v) {
  return v.kind() == Value::Kind::String ? v.as_string().size() : 1;
}
}  // namespace

std::expected<void, Error> check_shape(const Value& v) {
  if (ValueAccess::depth(v) > limits::kMaxValueDepth) {
    return fail(ErrorKind::LimitExceeded, "value is nested too deeply");
  }
  if (ValueAccess::weight(v) > limits::kMaxValueWeight) {
    return fail(ErrorKind::LimitExceeded, "value is too large");
  }
  return {};
}

std::expected<void, Error> State::require_defined(const Value& v) const {
  if (v.is_undefined()) return undefined_error();
  return {};
}

std::expected<bool, Error> State::truthy(const Value& v) const {
  if (v.is_undefined()) return undefined_error();
  return is_truthy(v);
}

std::expected<void, Error> State::enter() {
  if (depth_ + 1 > limits::kMaxRecursion || stack_.exhausted()) {
    return fail(ErrorKind::LimitExceeded, "recursion limit exceeded");
  }
  ++depth_;
  return {};
}

Error State::located(Error e, std::uint32_t offset) const {
  if (e.line == 0) e.line = line_of(tpl_.source, offset);
  if (!e.template_name) e.template_name = tpl_.name;
  return e;
}

// ---- values -----------------------------------------------------------------------------

std::expected<std::vector<Value>, Error> State::iterate(const Value& v) const {
  if (marked(v)) {
    // Each item of a tainted value is tainted content itself.
    Value unmarked = v;
    ValueAccess::clear_taint(unmarked);
    auto items = iterate(unmarked);
    if (items) {
      for (Value& item : *items) ValueAccess::mark_tainted(item);
    }
    return items;
  }
  switch (v.kind()) {
    case Value::Kind::Undefined: return undefined_error();
    case Value::Kind::Seq:
      if (auto r = charge(v.as_seq().size() * limits::kElementWork); !r) {
        return std::unexpected(r.error());
      }
      return std::vector<Value>(v.as_seq().begin(), v.as_seq().end());
    case Value::Kind::String: {
      // A list of one value per character is one of the lists a render builds.
      std::size_t n = char_count(v.as_string());
      if (auto r = check_seq_size(n); !r) return std::unexpected(r.error());
      if (auto r = charge(n * limits::kElementWork); !r) return std::unexpected(r.error());
      return characters(v.as_string());
    }
    case Value::Kind::Map: {
      if (auto r = charge(v.as_map().size() * limits::kElementWork); !r) {
        return std::unexpected(r.error());
      }
      std::vector<Value> keys;
      keys.reserve(v.as_map().size());
      for (const auto& [k, item] : v.as_map()) keys.push_back(k);
      return keys;
    }
    case Value::Kind::Object:
      if (auto entries = as_object(v)->entries()) {
        std::vector<Value> keys;
        for (const auto& [k, item] : *entries) keys.push_back(k);
        return keys;
      }
      [[fallthrough]];
    default:
      return fail(ErrorKind::InvalidOperation,
                  "value of type " + std::string(kind_name(v)) + " is not iterable");
  }
}

Value State::get_attr(const Value& v, std::string_view name) const {
  if (v.kind() == Value::Kind::Map) return map_get(v, name);
  if (ValueAccess::is_group(v)) {
    if (name == "grouper") return v.as_seq()[0];
    if (name == "list") return v.as_seq()[1];
  }
  if (const Object* o = as_object(v)) return o->get_attr(name);
  return {};
}

Value State::get_item(const Value& v, const Value& key) const {
  switch (v.kind()) {
    case Value::Kind::Map: return map_get(v, key);
    case Value::Kind::Seq:
    case Value::Kind::String: {
      if (!is_integer(key)) return {};
      if (key.kind() == Value::Kind::UInt) return {};
      std::int64_t i = key.as_int();
      if (v.kind() == Value::Kind::Seq) {
        auto n = static_cast<std::int64_t>(v.as_seq().size());
        if (i < 0) i += n;
        if (i < 0 || i >= n) return {};
        return v.as_seq()[static_cast<std::size_t>(i)];
      }
      std::string_view s = v.as_string();
      const bool ascii = is_ascii(s);
      auto n = static_cast<std::int64_t>(ascii ? s.size() : char_count(s));
      if (i < 0) i += n;
      if (i < 0 || i >= n) return {};
      if (ascii) return Value::from_string(std::string(1, s[static_cast<std::size_t>(i)]));
      std::size_t at = 0;
      for (std::int64_t k = 0; k < i; ++k) at = char_end(s, at);
      return Value::from_string(std::string(s.substr(at, char_end(s, at) - at)));
    }
    case Value::Kind::Object:
      if (key.kind() == Value::Kind::String) return as_object(v)->get_attr(key.as_string());
      return {};
    default: return {};
  }
}

Value State::visible_variables() const {
  Value::Entries entries;
  for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
    entries.emplace_back(Value::from_string(std::string(it->first)), it->second);
  }
  // Inner bindings come first in `entries`; make_map keeps the last of equal keys, so reverse.
  std::reverse(entries.begin(), entries.end());
  for (const auto& [k, v] : context_.as_map()) entries.insert(entries.begin(), {k, v});
  return make_map(std::move(entries));
}

[[gnu::always_inline]] inline const Value* State::find_name(std::string_view name,
                                                            std::uint32_t& slot) const {
  for (std::size_t i = vars_.size(); i > 0; --i) {
    if (same_text(vars_[i - 1].first, name)) {
      slot = static_cast<std::uint32_t>(i - 1);
      return &vars_[i - 1].second;
    }
  }
  slot = kNotBound;
  if (context_.kind() != Value::Kind::Map) return nullptr;
  return entries_find(ValueAccess::map_entries(context_), name);
}

const Value* State::search_name(std::uint32_t id) {
  std::uint32_t slot;
  const Value* found = find_name(ast_.name(ast_.exprs[id]), slot);
  if (!memo_.empty()) {
    Memo& memo = memo_[id];
    memo.names_version = names_version_;
    memo.bindings = static_cast<std::uint32_t>(vars_.size());
    memo.slot = slot;
    memo.in_context = found;  // read only when not bound
  }
  return found;
}

const Value* State::search_key(std::uint32_t id, Value::EntryView entries, std::string_view key) {
  const Value* found = entries_find(entries, key);
  if (found && !memo_.empty()) {
    // The entry's index, from the address of its item.
    const auto first_item = reinterpret_cast<std::uintptr_t>(&entries.front().second);
    memo_[id].entry = static_cast<std::uint32_t>(
        (reinterpret_cast<std::uintptr_t>(found) - first_item) / sizeof(Value::Entry));
  }
  return found;
}

Value State::lookup(std::string_view name) const {
  const Value* bound = find_name(name);
  return bound ? *bound : Value();
}

void State::bind(std::string_view name, Value v) {
  std::size_t start = frames_.empty() ? 0 : frames_.back();
  for (std::size_t i = vars_.size(); i > start; --i) {
    if (same_text(vars_[i - 1].first, name)) {
      vars_[i - 1].second = std::move(v);
      return;
    }
  }
  push_binding(name, std::move(v));
}

// ---- builtin dispatch -------------------------------------------------------------------

std::expected<Value, Error> State::apply_filter(std::string_view name, const Value& v,
                                                Args& args) {
  return apply_filter(name, nullptr, v, args);
}

std::expected<Value, Error> State::apply_filter(std::string_view name, BuiltinFilter builtin,
                                                const Value& v, Args& args) {
  if (const FilterFn* user = env_.user_filter(name)) {
    if (v.is_undefined()) return undefined_error();
    if (args.positional_count() != 0 || !args.keywords().empty()) {
      return fail(ErrorKind::TooManyArguments);
    }
    return (*user)(v);
  }
  BuiltinFilter fn = builtin ? builtin : env_.registry->filter(name);
  if (!fn) return fail(ErrorKind::UnknownFilter, "filter " + std::string(name) + " is unknown");
  if (auto r = charge(string_cost(v)); !r) return std::unexpected(r.error());
  auto out = fn(*this, v, args);
  if (out) {
    if (auto r = charge(size_cost(*out)); !r) return std::unexpected(r.error());
    if (auto r = check_built_string(*out); !r) return std::unexpected(r.error());
    if (tainted(v) || tainted(args)) ValueAccess::mark_tainted(*out);
  }
  return out;
}

std::expected<bool, Error> State::apply_test(std::string_view name, const Value& v, Args& args) {
  return apply_test(name, nullptr, v, args);
}

std::expected<bool, Error> State::apply_test(std::string_view name, BuiltinTest builtin,
                                             const Value& v, Args& args) {
  BuiltinTest fn = builtin ? builtin : env_.registry->test(name);
  if (!fn) return fail(ErrorKind::UnknownTest, "test " + std::string(name) + " is unknown");
  if (auto r = charge(string_cost(v)); !r) return std::unexpected(r.error());
  return fn(*this, v, args);
}

std::expected<Value, Error> State::call_value(const Value& callee, Args& args) {
  if (callee.is_undefined()) return undefined_error();
  if (const Object* o = as_object(callee)) return o->call(*this, args);
  return fail(ErrorKind::InvalidOperation,
              "value of type " + std::string(kind_name(callee)) + " is not callable");
}

// ---- rendering --------------------------------------------------------------------------

std::expected<std::string, Error> State::render() {
  std::string out;
  // Output usually grows with the input (a template's text is mostly printed as it is, loops
  // print what they walk): reserve for that, within a bound, rather than growing the text by
  // copies.
  // The context's weight (its values, shared parts counted each time) stands in for its size:
  // the size bound walks the context, which most renders never need.
  const std::size_t context_estimate = std::size_t{kReservePerValue} * ValueAccess::weight(context_);
  out.reserve(std::min(tpl_.source.size() + context_estimate, kMaxOutputReserve));
  if (!context_.is_undefined() && context_.kind() != Value::Kind::Map &&
      context_.kind() != Value::Kind::None) {
    return std::unexpected(located(
        make_error(ErrorKind::InvalidOperation, "the context must be a map"), 0));
  }
  if (auto r = render_body(ast_.body(ast_.root_begin, ast_.root_count), out); !r) {
    return std::unexpected(r.error());
  }
  // Every builtin builds well-formed text from well-formed text; this holds the promise for
  // whatever a value, a filter added by the environment or a future builtin brings in.
  if (!detail::is_valid_utf8(out)) {
    return std::unexpected(located(
        make_error(ErrorKind::InvalidOperation, "the output is not valid UTF-8"), 0));
  }
  return out;
}

State::Done State::render_body(std::span<const std::uint32_t> body, std::string& out) {
  for (std::uint32_t id : body) {
    const Stmt& s = ast_.stmts[id];
    // Text and `{{ }}`, most statements of a template, are written from here: neither nests,
    // so neither needs render_stmt's stack check.
    if (s.kind == StmtKind::Data) {
      if (!write_text(s, out)) return std::unexpected(take_error());
    } else if (s.kind == StmtKind::Output) {
      if (!render_output(s, out)) return std::unexpected(take_error());
    } else if (auto r = render_stmt(s, out); !r) {
      return r;
    }
  }
  return {};
}

void State::grow_output(std::string& out, std::size_t bytes) {
  out.reserve(std::max(bytes, 2 * out.capacity()));
}

bool State::output_checked(const std::string& out, std::uint32_t offset) {
  if (auto r = output_failure(out); !r) return failed(located(std::move(r.error()), offset));
  return true;
}

State::Done State::output_failure(const std::string& out) const {
  // Output written and later dropped (captures, filtered blocks) counts up to four times the
  // bound.
  const bool over_budget = output_budget_used_ > 4 * limits::kMinSizeBound &&
                           output_budget_used_ > 4 * max_string_bytes();
  if (!within_size_bound(out.size()) || over_budget) {
    return fail(ErrorKind::LimitExceeded, "output is too long");
  }
  return {};
}

bool State::render_output(const Stmt& s, std::string& out) {
  const Expr& e = ast_.exprs[s.expr];
  switch (e.kind) {
    case ExprKind::Name:
      // `{{ name }}` of a bound name: printed in place (what read_in_place answers).
      if (const Value* bound = find_name(s.expr); bound && !bound->is_undefined()) {
        return write_output(e, *bound, out);
      }
      break;
    case ExprKind::Attr:
      if (ast_.exprs[e.attr.object].kind == ExprKind::Name) return write_attr_of_name(s, e, out);
      break;
    case ExprKind::Filter:
      if (e.args_count == 0 && e.filter.operand != kNoNode) return write_filtered(s, e, out);
      break;
    default: break;
  }
  return write_evaluated(s, out);
}

bool State::write_evaluated(const Stmt& s, std::string& out) {
  // A bound name or a key of one is printed in place, not copied first.
  Value evaluated;
  const Value* v = eval_in_place(s.expr, evaluated);
  return v && write_output(ast_.exprs[s.expr], *v, out);
}

bool State::write_attr_of_name(const Stmt& s, const Expr& e, std::string& out) {
  // `{{ name.key }}` of an unmarked map prints the item in place, as eval_in_place answers it;
  // `{{ loop.index }}` and the loop's other numbers print without a value built first (an
  // unmarked loop's numbers are clean, and escaping leaves digits as they are).
  if (const Value* object = find_name(e.attr.object); object && !marked(*object)) {
    if (object->kind() == Value::Kind::Map) {
      if (const Value* found = find_key(s.expr, *object, ast_.name(e))) return write_output(e, *found, out);
    } else if (const LoopObject* loop = as_loop(*object)) {
      if (const std::optional<std::int64_t> number = loop->number(ast_.name(e))) {
        // As append_output prints an integer.
        char digits[24];
        const char* end = std::to_chars(digits, digits + sizeof digits, *number).ptr;
        return write_clean(std::string_view(digits, static_cast<std::size_t>(end - digits)), e.offset,
                           out);
      }
    }
  }
  return write_evaluated(s, out);
}

// Inlined into write_filtered, its one caller: a call less for every case filter printed.
[[gnu::always_inline]] inline State::Cased State::write_cased(const Value& operand,
                                                              builtins::AsciiCaseFilter cased,
                                                              std::string& out) {
  if (operand.kind() != Value::Kind::String || tainted(operand)) return Cased::kNotCased;
  const bool safe = cased.keeps_safe && operand.is_safe();
  if (autoescape_ && !safe) return Cased::kNotCased;
  const std::string_view text = operand.as_string();
  if (!is_ascii(text)) return Cased::kNotCased;
  // apply_filter's reading of the operand and building of the result, and the filter's change
  // of case, in one charge.
  const std::uint64_t n = text.size();
  if (auto r = charge(n + builtins::kCaseWork * n + n); !r) return cased_failure(std::move(r.error()));
  if (auto r = check_string_size(n); !r) return cased_failure(std::move(r.error()));
  append_written(out, n, [&](char* at) { cased.map(text, at); });
  output_budget_used_ += n;
  if (auto r = check_output(out); !r) return cased_failure(std::move(r.error()));
  return Cased::kWritten;
}

bool State::write_filtered(const Stmt& s, const Expr& e, std::string& out) {
  // `{{ x | upper }}` and the other case filters, when no filter of the environment replaces
  // them.
  if (const builtins::AsciiCaseFilter cased = builtins::ascii_case_filter(ast_.builtin(e.filter));
      cased.map && !env_.user_filter(ast_.name(e))) {
    Value operand;
    const Value* in_place = eval_in_place(e.filter.operand, operand);
    if (!in_place) return false;
    switch (write_cased(*in_place, cased, out)) {
      case Cased::kWritten: return true;
      case Cased::kFailed: return failed(located(take_error(), e.offset));
      case Cased::kNotCased: break;
    }
    Value filtered;
    return filter_value(e, *in_place, filtered) && write_output(e, filtered, out);
  }
  return write_evaluated(s, out);
}

bool State::write_located(const Expr& e, const Value& v, std::string& out) {
  if (auto r = write(out, v); !r) return failed(located(std::move(r.error()), e.offset));
  return true;
}

State::Cased State::cased_failure(Error e) {
  failed(std::move(e));
  return Cased::kFailed;
}

State::Done State::write(std::string& out, const Value& v) {
  if (v.is_undefined()) return undefined_error();
  std::size_t before = out.size();
  const bool escape = autoescape_ && !v.is_safe();
  if (tainted(v)) {
    if (auto r = write_tainted(out, v); !r) return r;
  } else if (v.kind() == Value::Kind::String) {
    if (escape) {
      append_html_escaped(out, v.as_string());
    } else {
      append_text(out, v.as_string());
    }
  } else if (escape) {
    std::string text;
    if (auto r = append_printed(text, v); !r) return r;
    append_html_escaped(out, text);
  } else if (auto r = append_printed(out, v); !r) {
    return r;
  }
  output_budget_used_ += out.size() - before;
  return check_output(out);
}

// Tainted content is printed as the environment's writer prints it. Under autoescape that text
// is escaped like any other unsafe text, as a filter's result would be.
State::Done State::append_printed(std::string& out, const Value& v) const {
  if (v.kind() != Value::Kind::Seq && v.kind() != Value::Kind::Map &&
      v.kind() != Value::Kind::Object) {
    append_output(out, v);  // a number or a constant: a few bytes
    return {};
  }
  PrintLimit limit = print_limit(out);
  append_output(out, v, limit);
  return printed(limit, out);
}

State::Done State::write_tainted(std::string& out, const Value& v) {
  // The writer gets a list or a map already printed, so that the print is metered like any
  // other; its text is the same.
  Value printed_value;
  if (!v.is_undefined() && v.kind() != Value::Kind::String) {
    std::string text;
    if (auto r = append_printed(text, v); !r) return r;
    if (!within_size_bound(text.size())) return fail(ErrorKind::LimitExceeded, "output is too long");
    printed_value = Value::from_string(std::move(text));
  }
  const Value& shown = printed_value.is_undefined() ? v : printed_value;
  if (!autoescape_) return env_.tainted_output(out, shown);
  std::string text;
  if (auto r = env_.tainted_output(text, shown); !r) return r;
  append_html_escaped(out, text);
  return {};
}

State::Done State::render_stmt(const Stmt& s, std::string& out) {
  auto at = [&](Error e) { return std::unexpected(located(std::move(e), s.offset)); };
  if (stack_.exhausted()) return at(make_error(ErrorKind::LimitExceeded, "recursion limit exceeded"));
  switch (s.kind) {
    case StmtKind::Data:
      if (!write_text(s, out)) return std::unexpected(take_error());
      return {};
    case StmtKind::Output:
      if (!render_output(s, out)) return std::unexpected(take_error());
      return {};
    case StmtKind::If: {
      // An elif is an if alone in the else branch of the one before: walk such a chain in a
      // loop, so that its length costs no stack.
      for (const Stmt* branch = &s;;) {
        auto c = eval(branch->expr);
        if (!c) return std::unexpected(c.error());
        if (c->is_undefined()) {
          return std::unexpected(located(make_error(ErrorKind::UndefinedError), branch->offset));
        }
        if (is_truthy(*c)) return render_body(ast_.body(branch->body_begin, branch->body_count), out);
        auto other = ast_.body(branch->else_begin, branch->else_count);
        if (other.size() != 1 || ast_.stmts[other[0]].kind != StmtKind::If) return render_body(other, out);
        branch = &ast_.stmts[other[0]];
      }
    }
    case StmtKind::For: {
      auto iterable = eval(s.expr);
      if (!iterable) return std::unexpected(iterable.error());
      if (auto r = render_for(s, *iterable, 1, out); !r) {
        return std::unexpected(located(r.error(), s.offset));
      }
      return {};
    }
    case StmtKind::Set: {
      auto v = eval(s.expr);
      if (!v) return std::unexpected(v.error());
      if (auto r = check_shape(*v); !r) return at(r.error());
      if (auto r = assign(ast_.exprs[s.target], *v); !r) {
        return std::unexpected(located(r.error(), s.offset));
      }
      return {};
    }
    case StmtKind::SetBlock:
    case StmtKind::FilterBlock: {
      if (auto r = enter(); !r) return at(r.error());
      std::string captured;
      {
        Level level(*this, Level::kSameFrame);
        if (auto r = render_body(ast_.body(s.body_begin, s.body_count), captured); !r) return r;
      }
      // Under autoescape the captured text is already escaped; it must not be escaped again.
      Value content = Value::from_string(std::move(captured), autoescape_);
      if (s.expr != kNoNode) {
        auto filtered = eval_filter(ast_.exprs[s.expr], &content);
        if (!filtered) return std::unexpected(filtered.error());
        content = std::move(*filtered);
      }
      if (s.kind == StmtKind::SetBlock) {
        bind(ast_.name(ast_.exprs[s.target]), std::move(content));
        return {};
      }
      if (auto w = write(out, content); !w) return at(w.error());
      return {};
    }
    case StmtKind::With: {
      if (auto r = enter(); !r) return at(r.error());
      Level level(*this, Level::kWithFrame);
      for (std::uint32_t i = 0; i + 1 < s.args_count; i += 2) {
        auto v = eval(ast_.args[s.args_begin + i + 1].expr);
        if (!v) return std::unexpected(v.error());
        if (auto r = bind_target(ast_.exprs[ast_.args[s.args_begin + i].expr], *v); !r) {
          return at(r.error());
        }
      }
      return render_body(ast_.body(s.body_begin, s.body_count), out);
    }
    case StmtKind::Autoescape: {
      auto flag = eval(s.expr);
      if (!flag) return std::unexpected(flag.error());
      if (flag->is_undefined()) return at(make_error(ErrorKind::UndefinedError));
      bool saved = autoescape_;
      // `true`, `false` or the name of an escaping mode ("html"); "none" switches it off.
      autoescape_ = flag->kind() == Value::Kind::String
                        ? flag->as_string() != "none" && !flag->as_string().empty()
                        : is_truthy(*flag);
      auto r = render_body(ast_.body(s.body_begin, s.body_count), out);
      autoescape_ = saved;
      return r;
    }
    case StmtKind::Do: {
      auto v = eval(s.expr);
      if (!v) return std::unexpected(v.error());
      return {};
    }
  }
  return {};
}

State::Done State::render_for(const Stmt& s, const Value& iterable, std::uint32_t depth,
                              std::string& out) {
  auto items = iterate(iterable);
  if (!items) return std::unexpected(items.error());
  if (auto r = enter(); !r) return r;
  Level level(*this, Level::kWithFrame);
  if (s.cond != kNoNode) {
    std::vector<Value> kept;
    for (Value& item : *items) {
      if (auto r = count_iteration(); !r) return r;
      if (auto r = bind_target(ast_.exprs[s.target], item); !r) return r;
      auto c = eval(s.cond);
      if (!c) return std::unexpected(c.error());
      if (c->is_undefined()) {
        return std::unexpected(located(make_error(ErrorKind::UndefinedError),
                                       ast_.exprs[s.cond].offset));
      }
      if (is_truthy(*c)) kept.push_back(std::move(item));
    }
    *items = std::move(kept);
  }
  if (items->empty()) return render_body(ast_.body(s.else_begin, s.else_count), out);
  // A loop's body runs its expressions again and again: from here on they keep memos.
  if (memo_.empty()) memo_.resize(ast_.exprs.size());
  // Room for `loop`, the target and a few of the body's bindings at once, rather than the
  // bindings growing one at a time (as far as growing by doubling would go).
  if (vars_.capacity() < vars_.size() + 2) {
    vars_.reserve(std::max(2 * vars_.capacity(), vars_.size() + 4));
  }
  auto loop = std::make_shared<LoopObject>(s, std::move(*items), depth);
  Value loop_value = ValueAccess::make_loop(loop);
  const std::vector<Value>& looped = loop->items();
  const std::size_t frame = frames_.back();
  const Expr& target = ast_.exprs[s.target];
  // A plain name other than `loop` is bound right after `loop`, as bind() would in that frame.
  const bool plain_target = target.kind == ExprKind::Name && !same_text(ast_.name(target), kLoopName);
  const std::span<const std::uint32_t> body = ast_.body(s.body_begin, s.body_count);
  for (std::size_t i = 0; i < looped.size(); ++i) {
    if (auto r = count_iteration(); !r) return r;
    loop->index0 = i;
    // Each iteration starts from a fresh frame: a `set` in one does not reach the next. The
    // `loop` binding is kept while the body left it as it was.
    const bool loop_bound =
        vars_.size() > frame && ValueAccess::same_payload(vars_[frame].second, loop_value);
    if (loop_bound && plain_target && vars_.size() > frame + 1) {
      // The target's binding is still where the last iteration put it (the body changes a
      // binding's value in place or adds bindings after it, never its name): only its value
      // changes, and the bindings the body added go.
      vars_.resize(frame + 2);
      vars_[frame + 1].second = looped[i];
    } else {
      vars_.resize(loop_bound ? frame + 1 : frame);
      // A later iteration puts its bindings back where the first one put them, which leaves
      // the names' memos as they are (see names_version_).
      if (!loop_bound) {
        if (i == 0) push_binding(kLoopName, loop_value);
        else vars_.emplace_back(kLoopName, loop_value);
      }
      if (plain_target) {
        if (i == 0) push_binding(ast_.name(target), looped[i]);
        else vars_.emplace_back(ast_.name(target), looped[i]);
      } else if (auto r = bind_target(target, looped[i]); !r) {
        return r;
      }
    }
    if (auto r = render_body(body, out); !r) return r;
  }
  return {};
}

std::expected<Value, Error> State::recurse_loop(const Stmt& stmt, const Value& iterable,
                                                std::uint32_t depth) {
  std::string captured;
  if (auto r = render_for(stmt, iterable, depth, captured); !r) return std::unexpected(r.error());
  return Value::from_string(std::move(captured), true);
}

State::Done State::bind_target(const Expr& target, const Value& v) {
  if (target.kind == ExprKind::Name) {
    bind(ast_.name(target), v);
    return {};
  }
  if (target.kind == ExprKind::Tuple || target.kind == ExprKind::List) {
    auto parts = ast_.arg_list(target);
    if (v.is_undefined()) return undefined_error();
    // Only sequences unpack: splitting a string or a map's keys by accident hides mistakes.
    if (v.kind() != Value::Kind::Seq) return fail(ErrorKind::CannotUnpack, "value is not iterable");
    const std::span<const Value> items = v.as_seq();
    if (items.size() != parts.size()) {
      return fail(ErrorKind::CannotUnpack, "sequence of wrong length (expected " +
                                               std::to_string(parts.size()) + ", got " +
                                               std::to_string(items.size()) + ")");
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (auto r = bind_target(ast_.exprs[parts[i].expr], derived(items[i], marked(v))); !r) {
        return r;
      }
    }
    return {};
  }
  return fail(ErrorKind::InvalidOperation, "cannot assign to this expression");
}

State::Done State::assign(const Expr& target, const Value& v) {
  if (target.kind != ExprKind::Attr) return bind_target(target, v);
  auto object = eval(target.attr.object);
  if (!object) return std::unexpected(object.error());
  if (object->is_undefined()) return undefined_error();
  if (const Object* o = as_object(*object)) return o->set_attr(ast_.name(target), v);
  return fail(ErrorKind::InvalidOperation,
              "can only assign to namespaces, not " + std::string(kind_name(*object)));
}

// ---- expressions ------------------------------------------------------------------------

State::Result State::eval(std::uint32_t id) {
  Value v;
  if (!eval_into(id, v)) return std::unexpected(take_error());
  return v;
}

bool State::failed(Error e) {
  error_ = std::move(e);
  return false;
}

Error State::take_error() {
  Error e = std::move(*error_);
  error_.reset();
  return e;
}

// The kinds every template is made of (constants, names, attributes, filters) are evaluated
// here into the caller's value, with a failure kept in error_; the others go through eval_node.
bool State::eval_into(std::uint32_t id, Value& out) {
  const Expr& e = ast_.exprs[id];
  // Expressions nest by at most their bounded height; the stack may still be small.
  if (stack_.exhausted()) {
    return failed(located(make_error(ErrorKind::LimitExceeded, "recursion limit exceeded"), e.offset));
  }
  switch (e.kind) {
    case ExprKind::Const: out = ast_.constants[e.constant]; return true;
    case ExprKind::Name: return eval_name(e, out);
    case ExprKind::Attr: {
      // The common `name.attr` reads the bound value in place, not copied first.
      const Value* object = nullptr;
      Value evaluated;
      if (ast_.exprs[e.attr.object].kind == ExprKind::Name) object = find_name(e.attr.object);
      if (!object) {
        if (!eval_into(e.attr.object, evaluated)) return false;
        object = &evaluated;
      }
      if (object->is_undefined()) {
        return failed(located(make_error(ErrorKind::UndefinedError), e.offset));
      }
      // A namespace's attributes carry their own marks; an unmarked namespace passes them on.
      if (object->kind() == Value::Kind::Map) {
        const Value* found = find_key(id, *object, ast_.name(e));
        out = derived(found ? *found : Value(), marked(*object));
      } else {
        out = derived(get_attr(*object, ast_.name(e)), marked(*object));
      }
      return true;
    }
    case ExprKind::Filter: return eval_filter(e, nullptr, out);
    case ExprKind::Test: return eval_test(e, out);
    case ExprKind::Binary: return eval_binary(e, out);
    case ExprKind::Unary: return eval_unary(e, out);
    case ExprKind::Cond: {
      if (!eval_into(e.cond.test, out)) return false;
      if (out.is_undefined()) return failed(located(make_error(ErrorKind::UndefinedError), e.offset));
      if (is_truthy(out)) return eval_into(e.cond.then, out);
      // Without an else branch the expression prints as nothing.
      if (e.cond.otherwise == kNoNode) {
        out = Value::from_string({});
        return true;
      }
      return eval_into(e.cond.otherwise, out);
    }
    default: {
      auto r = eval_node(e);
      if (!r) return failed(std::move(r.error()));
      out = std::move(*r);
      return true;
    }
  }
}

State::Result State::eval_node(const Expr& e) {
  auto at = [&](Error err) { return std::unexpected(located(std::move(err), e.offset)); };
  switch (e.kind) {
    case ExprKind::Const:
    case ExprKind::Name:
    case ExprKind::Attr:
    case ExprKind::Filter:
    case ExprKind::Test:
    case ExprKind::Unary:
    case ExprKind::Binary:
    case ExprKind::Cond: return eval(static_cast<std::uint32_t>(&e - ast_.exprs.data()));
    case ExprKind::List:
    case ExprKind::Tuple:
    case ExprKind::Map: return eval_collection(e);
    case ExprKind::Item: {
      auto object = eval(e.item.object);
      if (!object) return object;
      if (object->is_undefined()) return at(make_error(ErrorKind::UndefinedError));
      auto key = eval(e.item.index);
      if (!key) return key;
      if (key->is_undefined()) return at(make_error(ErrorKind::UndefinedError));
      if (object->kind() == Value::Kind::Map) {
        // Keys are compared with the one asked for (long strings or lists, maybe).
        CompareCost cost = compare_cost();
        Value found = map_get(*object, *key, cost);
        if (auto c = charge(cost.spent); !c) return at(std::move(c.error()));
        return derived(std::move(found), marked(*object) || tainted(*key));
      }
      // A string is read up to the character asked for, character by character.
      if (auto c = charge(kWalkWork * string_cost(*object)); !c) return at(std::move(c.error()));
      return derived(get_item(*object, *key), marked(*object) || tainted(*key));
    }
    case ExprKind::Slice: {
      auto object = eval(e.slice.object);
      if (!object) return object;
      if (object->is_undefined()) return at(make_error(ErrorKind::UndefinedError));
      std::int64_t parts[3] = {0, 0, 1};
      bool given[3] = {false, false, false};
      bool taint = marked(*object);
      std::uint32_t ids[3] = {e.slice.start, e.slice.stop, e.slice.step};
      for (int k = 0; k < 3; ++k) {
        if (ids[k] == kNoNode) continue;
        auto p = eval(ids[k]);
        if (!p) return p;
        if (p->kind() == Value::Kind::None) continue;
        if (p->kind() != Value::Kind::Int) {
          return at(make_error(ErrorKind::InvalidOperation, "slice indices must be integers"));
        }
        parts[k] = p->as_int();
        given[k] = true;
        taint = taint || marked(*p);
      }
      std::int64_t step = parts[2];
      if (step == 0) return at(make_error(ErrorKind::InvalidOperation, "cannot slice by step size of 0"));
      const bool is_string = object->kind() == Value::Kind::String;
      if (!is_string && object->kind() != Value::Kind::Seq) {
        return at(make_error(ErrorKind::InvalidOperation,
                             "value of type " + std::string(kind_name(*object)) +
                                 " cannot be sliced"));
      }
      if (auto c = charge(is_string ? kWalkWork * string_cost(*object) : size_cost(*object)); !c) {
        return at(std::move(c.error()));
      }
      auto n = static_cast<std::int64_t>(is_string ? char_count(object->as_string())
                                                   : object->as_seq().size());
      std::int64_t start, stop;
      if (step > 0) {
        start = given[0] ? clamp_index(parts[0], n, 0, n) : 0;
        stop = given[1] ? clamp_index(parts[1], n, 0, n) : n;
      } else {
        start = given[0] ? clamp_index(parts[0], n, -1, n - 1) : n - 1;
        stop = given[1] ? clamp_index(parts[1], n, -1, n - 1) : -1;
      }
      if (is_string) {
        return derived(Value::from_string(string_slice(object->as_string(), start, stop, step)),
                       taint);
      }
      const std::span<const Value> items = object->as_seq();
      std::vector<Value> out;
      for (std::int64_t i = start; step > 0 ? i < stop : i > stop; i += step) {
        out.push_back(items[static_cast<std::size_t>(i)]);
      }
      return derived(Value::from_seq(std::move(out)), taint);
    }
    case ExprKind::Call: return eval_call(e);
  }
  return Value();
}

bool State::eval_name(const Expr& e, Value& out) {
  if (const Value* bound = find_name(id_of(e)); bound && !bound->is_undefined()) {
    out = *bound;
  } else if (BuiltinGlobal fn = env_.registry->global(ast_.name(e))) {
    out = make_object(std::make_shared<FunctionObject>(ast_.name(e), fn));
  } else {
    out = Value();
  }
  return true;
}

State::Result State::eval_collection(const Expr& e) {
  auto items = ast_.arg_list(e);
  // A literal holding tainted content prints it, so it is tainted as a whole.
  bool taint = false;
  if (e.kind == ExprKind::Map) {
    Value::Entries entries;
    entries.reserve(items.size() / 2);
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
      auto k = eval(items[i].expr);
      if (!k) return k;
      auto v = eval(items[i + 1].expr);
      if (!v) return v;
      taint = taint || tainted(*k) || tainted(*v);
      entries.emplace_back(std::move(*k), std::move(*v));
    }
    CompareCost cost = compare_cost();
    Value map = make_map(std::move(entries), cost);
    if (auto c = charge(cost.spent); !c) return std::unexpected(located(std::move(c.error()), e.offset));
    return derived(std::move(map), taint);
  }
  std::vector<Value> out;
  out.reserve(items.size());
  for (const Arg& a : items) {
    auto v = eval(a.expr);
    if (!v) return v;
    taint = taint || tainted(*v);
    out.push_back(std::move(*v));
  }
  return derived(e.kind == ExprKind::Tuple ? make_tuple(std::move(out))
                                           : Value::from_seq(std::move(out)),
                 taint);
}

std::expected<void, Error> State::eval_args(const Expr& e, std::vector<Value>& pos,
                                            std::vector<Kwarg>& kw) {
  for (const Arg& a : ast_.arg_list(e)) {
    auto v = eval(a.expr);
    if (!v) return std::unexpected(v.error());
    if (a.name.empty()) {
      pos.push_back(std::move(*v));
    } else {
      kw.emplace_back(ast_.name(a), std::move(*v));
    }
  }
  return {};
}

namespace {
// What a function answers is derived from its arguments; a namespace instead keeps each
// attribute's own mark.
bool called_with_taint(const State& state, const Value& result, const Args& args) {
  return as_object(result) == nullptr && state.tainted(args);
}
}  // namespace

State::Result State::eval_call(const Expr& e) {
  auto at = [&](Error err) { return std::unexpected(located(std::move(err), e.offset)); };
  const Expr& callee = ast_.exprs[e.call.callee];
  std::vector<Value> pos;
  std::vector<Kwarg> kw;
  if (callee.kind == ExprKind::Attr) {
    auto object = eval(callee.attr.object);
    if (!object) return object;
    if (object->is_undefined()) return at(make_error(ErrorKind::UndefinedError));
    if (auto r = eval_args(e, pos, kw); !r) return std::unexpected(r.error());
    Args args(pos, kw);
    Result r;
    if (const Object* o = as_object(*object)) {
      r = o->call_method(*this, ast_.name(callee), args);
    } else {
      BuiltinMethod fn = nullptr;
      switch (object->kind()) {
        case Value::Kind::String: fn = env_.registry->method(MethodReceiver::String, ast_.name(callee)); break;
        case Value::Kind::Map: fn = env_.registry->method(MethodReceiver::Map, ast_.name(callee)); break;
        case Value::Kind::Seq: fn = env_.registry->method(MethodReceiver::Seq, ast_.name(callee)); break;
        default: break;
      }
      if (!fn) {
        return at(make_error(ErrorKind::UnknownMethod, std::string(kind_name(*object)) +
                                                           " has no method named " +
                                                           std::string(ast_.name(callee))));
      }
      if (auto c = charge(string_cost(*object)); !c) return at(std::move(c.error()));
      r = fn(*this, *object, args);
      if (r) {
        if (auto c = charge(size_cost(*r)); !c) return at(std::move(c.error()));
        if (auto c = check_built_string(*r); !c) return at(std::move(c.error()));
      }
    }
    if (!r) return at(std::move(r.error()));
    return derived(std::move(*r), tainted(*object) || tainted(args));
  }
  Value target;
  if (callee.kind == ExprKind::Name) {
    target = lookup(ast_.name(callee));
    if (target.is_undefined()) {
      BuiltinGlobal fn = env_.registry->global(ast_.name(callee));
      if (!fn) {
        return at(make_error(ErrorKind::UnknownFunction,
                             std::string(ast_.name(callee)) + " is unknown"));
      }
      if (auto r = eval_args(e, pos, kw); !r) return std::unexpected(r.error());
      Args args(pos, kw);
      auto r = fn(*this, args);
      if (!r) return at(std::move(r.error()));
      // What a global builds is its work (range, dict).
      if (auto c = charge(size_cost(*r)); !c) return at(std::move(c.error()));
      const bool taint = called_with_taint(*this, *r, args);
      return derived(std::move(*r), taint);
    }
  } else {
    auto v = eval(e.call.callee);
    if (!v) return v;
    target = std::move(*v);
  }
  if (auto r = eval_args(e, pos, kw); !r) return std::unexpected(r.error());
  Args args(pos, kw);
  auto r = call_value(target, args);
  if (!r) return at(std::move(r.error()));
  // A recursive loop's call answers the text its body wrote, which is clean like a capture.
  if (dynamic_cast<const LoopObject*>(as_object(target))) return r;
  const bool taint = called_with_taint(*this, *r, args);
  return derived(std::move(*r), taint);
}

State::Result State::eval_filter(const Expr& e, const Value* block_content) {
  Value v;
  if (!eval_filter(e, block_content, v)) return std::unexpected(take_error());
  return v;
}

bool State::eval_filter(const Expr& e, const Value* block_content, Value& out) {
  Value operand;
  if (e.filter.operand == kNoNode) {
    return filter_value(e, *block_content, out);
  } else if (ast_.exprs[e.filter.operand].kind == ExprKind::Filter && block_content) {
    if (!eval_filter(ast_.exprs[e.filter.operand], block_content, operand)) return false;
  } else if (e.args_count == 0) {
    // Without arguments nothing is evaluated before the filter runs: the operand is read in
    // place.
    const Value* in_place = eval_in_place(e.filter.operand, operand);
    return in_place && filter_value(e, *in_place, out);
  } else if (!eval_into(e.filter.operand, operand)) {
    return false;
  }
  return filter_value(e, operand, out);
}

bool State::filter_value(const Expr& e, const Value& operand, Value& out) {
  // A filter takes a few positional arguments as a rule: those are evaluated into room on the
  // stack rather than into a list of their own.
  constexpr std::size_t kInlineArgs = 4;
  std::array<Value, kInlineArgs> inline_pos;
  std::vector<Value> pos;
  std::vector<Kwarg> kw;
  std::span<const Value> positional;
  const std::span<const Arg> given = ast_.arg_list(e);
  if (given.size() <= kInlineArgs &&
      std::ranges::all_of(given, [](const Arg& a) { return a.name.empty(); })) {
    for (std::size_t i = 0; i < given.size(); ++i) {
      if (!eval_into(given[i].expr, inline_pos[i])) return false;
    }
    positional = std::span<const Value>(inline_pos.data(), given.size());
  } else {
    if (auto r = eval_args(e, pos, kw); !r) return failed(std::move(r.error()));
    positional = pos;
  }
  Args args(positional, kw);
  auto r = apply_filter(ast_.name(e), ast_.builtin(e.filter), operand, args);
  if (!r) return failed(located(std::move(r.error()), e.offset));
  out = std::move(*r);
  return true;
}

const Value* State::read_in_place(std::uint32_t id, Value& scratch) {
  const Expr& e = ast_.exprs[id];
  if (e.kind == ExprKind::Name) {
    // What eval_name answers for a bound name, without the copy.
    if (const Value* bound = find_name(id); bound && !bound->is_undefined()) return bound;
  } else if (e.kind == ExprKind::Attr && ast_.exprs[e.attr.object].kind == ExprKind::Name) {
    const Value* object = find_name(e.attr.object);
    if (object && object->kind() == Value::Kind::Map && !marked(*object)) {
      // `name.key` of a map that carries no taint mark (which the item would inherit).
      if (const Value* found = find_key(id, *object, ast_.name(e))) return found;
      scratch = Value();
      return &scratch;
    }
    if (object && !object->is_undefined()) {
      // What eval_into answers for an attribute of a bound name (`loop.index`), without
      // looking the name up again.
      scratch = derived(get_attr(*object, ast_.name(e)), marked(*object));
      return &scratch;
    }
  }
  if (!eval_into(id, scratch)) return nullptr;
  return &scratch;
}

bool State::eval_test(const Expr& e, Value& out) {
  // Without arguments nothing runs between reading the operand and the test, so a bound name
  // is read in place.
  Value scratch;
  const Value* operand = e.args_count == 0 ? eval_in_place(e.test.operand, scratch)
                                           : (eval_into(e.test.operand, scratch) ? &scratch : nullptr);
  if (!operand) return false;
  std::vector<Value> pos;
  std::vector<Kwarg> kw;
  if (auto r = eval_args(e, pos, kw); !r) return failed(std::move(r.error()));
  Args args(pos, kw);
  auto r = apply_test(ast_.name(e), ast_.builtin(e.test), *operand, args);
  if (!r) return failed(located(std::move(r.error()), e.offset));
  out = derived(Value::from_bool(*r != e.negated), tainted(*operand) || tainted(args));
  return true;
}

bool State::eval_unary(const Expr& e, Value& out) {
  Value v;
  if (!eval_into(e.unary.operand, v)) return false;
  if (v.is_undefined()) return failed(located(make_error(ErrorKind::UndefinedError), e.offset));
  if (e.op == Op::Not) {
    out = derived(Value::from_bool(!is_truthy(v)), tainted(v));
    return true;
  }
  if (e.op == Op::Pos) {
    if (!is_number(v) && v.kind() != Value::Kind::Bool) {
      return failed(located(make_error(ErrorKind::InvalidOperation), e.offset));
    }
    out = std::move(v);
    return true;
  }
  auto r = negate(v);
  if (!r) return failed(located(std::move(r.error()), e.offset));
  out = derived(std::move(*r), tainted(v));
  return true;
}

bool State::eval_binary(const Expr& e, Value& out) {
  auto undefined_at = [&](std::uint32_t operand) {
    return failed(located(make_error(ErrorKind::UndefinedError), ast_.exprs[operand].offset));
  };
  Value a;
  if (!eval_into(e.binary.lhs, a)) return false;
  if (a.is_undefined()) return undefined_at(e.binary.lhs);
  if (e.op == Op::And || e.op == Op::Or) {
    if ((e.op == Op::And) != is_truthy(a)) {
      out = std::move(a);
      return true;
    }
    if (!eval_into(e.binary.rhs, out)) return false;
    if (out.is_undefined()) return undefined_at(e.binary.rhs);
    return true;
  }
  Value b;
  if (!eval_into(e.binary.rhs, b)) return false;
  if (b.is_undefined()) return undefined_at(e.binary.rhs);
  auto r = binary_op(e.op, a, b, *this);
  if (!r) return failed(located(std::move(r.error()), e.offset));
  if (tainted(a) || tainted(b)) ValueAccess::mark_tainted(*r);
  // What an operator builds is its work (concatenation, repetition); one that answers with a
  // number or a truth value read its operands (`in`, comparisons).
  const bool built = r->kind() == Value::Kind::String || r->kind() == Value::Kind::Seq;
  if (auto c = charge(built ? size_cost(*r) : size_cost(a) + size_cost(b)); !c) {
    return failed(located(std::move(c.error()), e.offset));
  }
  out = std::move(*r);
  return true;
}

}  // namespace jinja
