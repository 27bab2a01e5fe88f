// The state of one render: scopes, output, limits. Builtins receive it to apply other
// builtins, iterate values and bound what they build.
#pragma once

#include <jinja/jinja.hpp>

#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ast.hpp"
#include "limits.hpp"
#include "stack.hpp"
#include "value.hpp"

namespace jinja {

class Args;
class Registry;
class LoopObject;
namespace builtins {
struct AsciiCaseFilter;
}

struct TemplateData {
  std::string name;
  // The compiled text (trailing line ending removed); views point here. It is `owned`, or
  // the caller's when the template was added borrowed.
  std::string_view source;
  std::string owned;
  Ast ast;
};

class State {
 public:
  State(const Environment::Impl& env, const TemplateData& tpl, Value context,
        const RenderOptions& options);

  // --- for builtins ---------------------------------------------------------------------
  [[nodiscard]] std::expected<void, Error> check_string_size(std::size_t bytes) const {
    // Inline for the common case: within the least bound.
    if (bytes <= limits::kMinSizeBound) return {};
    return string_size_failure(bytes);
  }
  // The same for a builtin's result, when it is a string: every builtin's text is whole and
  // within the bound, or the render fails.
  [[nodiscard]] std::expected<void, Error> check_built_string(const Value& v) const;
  // The size bound of this render's strings and output (see limits::kMinSizeBound). It scales
  // with the context, which is walked to measure it the first time a size passes the least
  // bound (rare: most renders never ask).
  std::size_t max_string_bytes() const;
  bool within_size_bound(std::size_t bytes) const {
    return bytes <= limits::kMinSizeBound || bytes <= max_string_bytes();
  }
  [[nodiscard]] std::expected<void, Error> check_seq_size(std::size_t elements) const;
  // Adds `units` to the render's work and fails once the work passes its bound, or when the
  // caller's interrupt check, asked every kInterruptPeriod units, says stop.
  [[nodiscard]] std::expected<void, Error> charge(std::uint64_t units) const {
    work_ += units;
    // Inline for the common case: within the bound and before the next interrupt check.
    if (work_ <= limits::kMaxWork && work_ < next_interrupt_check_) return {};
    return settle_work();
  }
  // Charges the comparisons of sorting `n` elements.
  [[nodiscard]] std::expected<void, Error> charge_sort(std::size_t n) const;
  // A meter for comparisons whose budget is the work this render has left; charge what it
  // spent with charge(cost.spent) once the comparisons are done.
  CompareCost compare_cost() const;
  // compare_values and values_equal, charged at what they read.
  [[nodiscard]] std::expected<std::strong_ordering, Error> compare(const Value& a, const Value& b) const;
  [[nodiscard]] std::expected<bool, Error> equal(const Value& a, const Value& b) const;
  // The text `{{ v }}` writes (a string as it is) and the form inside a container, checked
  // against the size bound. Printing is charged at kPrintWork a byte as it goes, so that a
  // long print fails on the work bound and can be interrupted.
  [[nodiscard]] std::expected<std::string, Error> print(const Value& v) const;
  [[nodiscard]] std::expected<std::string, Error> print_repr(const Value& v) const;
  // For printers of their own (pprint): a limit metered as above, and the print's outcome once
  // done (failing when the meter stopped it; the caller checks the size).
  PrintLimit print_limit(const std::string& out) const;
  [[nodiscard]] std::expected<void, Error> printed(PrintLimit& limit, const std::string& out) const;
  // Fails with the strict-undefined error (no detail) when `v` is undefined.
  [[nodiscard]] std::expected<void, Error> require_defined(const Value& v) const;
  // Truth of a value; undefined fails.
  [[nodiscard]] std::expected<bool, Error> truthy(const Value& v) const;
  // The items of a sequence, the keys of a map, the characters of a string.
  [[nodiscard]] std::expected<std::vector<Value>, Error> iterate(const Value& v) const;
  // Attribute / item lookup as `v.name` and `v[key]` do; undefined when absent.
  Value get_attr(const Value& v, std::string_view name) const;
  Value get_item(const Value& v, const Value& key) const;
  [[nodiscard]] std::expected<Value, Error> apply_filter(std::string_view name, const Value& v, Args& args);
  [[nodiscard]] std::expected<bool, Error> apply_test(std::string_view name, const Value& v, Args& args);
  // The same with the builtin already found (null: look it up by name).
  [[nodiscard]] std::expected<Value, Error> apply_filter(std::string_view name, BuiltinFilter builtin,
                                           const Value& v, Args& args);
  [[nodiscard]] std::expected<bool, Error> apply_test(std::string_view name, BuiltinTest builtin,
                                        const Value& v, Args& args);
  [[nodiscard]] std::expected<Value, Error> call_value(const Value& callee, Args& args);
  bool autoescape() const { return autoescape_; }
  // Every bound name and its value, innermost binding first shadowing the rest, sorted.
  Value visible_variables() const;
  const Registry& registry() const;
  // Whether `name` is a filter of this render: a builtin or one the environment added.
  bool has_filter(std::string_view name) const;
  // Taint tracking (Environment::set_tainted_output); every answer is false without it.
  // `tainted`: whether the value (or an argument) shows tainted content; `marked`: whether the
  // value itself carries the mark, which its attributes, items and elements inherit.
  bool tainted(const Value& v) const {
    // holds_taint's first answers inline: most values are neither marked nor hold a namespace.
    return tracks_taint_ &&
           (v.is_tainted() || (ValueAccess::holds_namespace(v) && holds_taint(v)));
  }
  bool tainted(const Args& args) const;
  bool marked(const Value& v) const { return tracks_taint_ && v.is_tainted(); }
  // `v`, marked when it was derived from tainted content.
  static Value derived(Value v, bool from_tainted) {
    if (from_tainted) ValueAccess::mark_tainted(v);
    return v;
  }

  // --- evaluator ------------------------------------------------------------------------
  [[nodiscard]] std::expected<std::string, Error> render();
  // Runs a recursive loop's body over `iterable` one level deeper; returns its output.
  [[nodiscard]] std::expected<Value, Error> recurse_loop(const Stmt& stmt, const Value& iterable,
                                           std::uint32_t depth);

 private:
  using Result = std::expected<Value, Error>;
  using Done = std::expected<void, Error>;

  [[nodiscard]] Done render_body(std::span<const std::uint32_t> body, std::string& out);
  [[nodiscard]] Done render_stmt(const Stmt& s, std::string& out);
  [[nodiscard]] Done render_for(const Stmt& s, const Value& iterable, std::uint32_t depth, std::string& out);
  // Text and `{{ expr }}` statements, most of a template's statements. They answer false with
  // the failure kept in error_, as eval_into does: a flag is cheaper to pass back than a Done,
  // and keeps their common path free of the failure's handling.
  [[gnu::always_inline]] bool write_text(const Stmt& s, std::string& out) {
    return write_clean(ast_.text(s), s.offset, out);
  }
  bool render_output(const Stmt& s, std::string& out);
  // render_output's cases: `{{ name.key }}`, `{{ x | filter }}` without arguments, and any
  // expression.
  bool write_attr_of_name(const Stmt& s, const Expr& e, std::string& out);
  bool write_filtered(const Stmt& s, const Expr& e, std::string& out);
  bool write_evaluated(const Stmt& s, std::string& out);
  // Prints `v` for the output expression `e`.
  [[gnu::always_inline]] bool write_output(const Expr& e, const Value& v, std::string& out) {
    // Inline for the common case of write(): a clean string that needs no escaping.
    if (v.kind() == Value::Kind::String && !autoescape_ && !tainted(v)) {
      return write_clean(v.as_string(), e.offset, out);
    }
    return write_located(e, v, out);
  }
  bool write_located(const Expr& e, const Value& v, std::string& out);
  // Appends text that needs no escaping and carries no taint, for the statement or
  // expression at `offset` (where a failure is reported).
  [[gnu::always_inline]] bool write_clean(std::string_view text, std::uint32_t offset,
                                          std::string& out) {
    append_text(out, text);
    output_budget_used_ += text.size();
    return output_within_bound(out) || output_checked(out, offset);
  }
  // `{{ x | upper }}` and the other case filters without arguments, over an ASCII string that
  // needs no escaping and carries no taint: the changed text goes straight into the output,
  // charged and bounded as the filter and write() would. kNotCased when the value is not such
  // a string (the caller applies the filter the usual way); kFailed with the failure in error_.
  enum class Cased : std::uint8_t { kNotCased, kWritten, kFailed };
  [[nodiscard]] Cased write_cased(const Value& operand, builtins::AsciiCaseFilter cased,
                                  std::string& out);
  [[gnu::cold]] Cased cased_failure(Error e);  // keeps `e` in error_; answers kFailed
  // Fails once the output passes its bound.
  [[nodiscard]] Done check_output(const std::string& out) const {
    if (output_within_bound(out)) return {};
    return output_failure(out);
  }
  // check_output's common case, inline: within the least bound.
  bool output_within_bound(const std::string& out) const {
    return out.size() <= limits::kMinSizeBound &&
           output_budget_used_ <= 4 * limits::kMinSizeBound;
  }
  [[nodiscard]] Done output_failure(const std::string& out) const;
  // check_output past the least bound, for a statement at `offset`: false with the failure
  // kept in error_ once the output passes its bound.
  [[gnu::noinline]] bool output_checked(const std::string& out, std::uint32_t offset);
  // Appends `n` bytes to the output, written by `write` at the given place. The output is
  // reserved up front (see render()), so nearly every piece fits the room left: that case is a
  // length check and the writing, inline, without std::string::append's out-of-line call and
  // checks; a piece that does not fit first grows the string as append does.
  template <class Write>
  [[gnu::flatten]] static void append_written(std::string& out, std::size_t n, Write write) {
    const std::size_t size = out.size();
    if (n > out.capacity() - size) [[unlikely]] grow_output(out, size + n);
    // Asking for the capacity itself leaves resize_and_overwrite nothing to allocate, so the
    // compiler drops its growing path (flatten: on its own resize_and_overwrite is too big to
    // be inlined) and this stays small enough to be inlined; the piece's end is the new size.
    out.resize_and_overwrite(out.capacity(), [&](char* p, std::size_t) {
      write(p + size);
      return size + n;
    });
  }
  [[gnu::always_inline]] static void append_text(std::string& out, std::string_view text) {
    append_written(out, text.size(), [&](char* at) { copy_text(at, text.data(), text.size()); });
  }
  // Copies `n` bytes; most pieces of a template's output (the text between its tags, a short
  // value) are a few bytes, copied with overlapping moves instead of a library call.
  [[gnu::always_inline]] static void copy_text(char* out, const char* in, std::size_t n) {
    if (n > 16) {
      std::memcpy(out, in, n);
    } else {
      ValueAccess::copy_short(out, in, n);
    }
  }
  // Makes room for `bytes` in all, at least doubling the room as std::string's append does.
  [[gnu::noinline]] static void grow_output(std::string& out, std::size_t bytes);
  [[nodiscard]] Done write(std::string& out, const Value& v);
  [[nodiscard]] Done write_tainted(std::string& out, const Value& v);
  // Appends the printed form of a value that is not a string, metered (see print_limit).
  [[nodiscard]] Done append_printed(std::string& out, const Value& v) const;
  [[nodiscard]] Done assign(const Expr& target, const Value& v);
  [[nodiscard]] Done bind_target(const Expr& target, const Value& v);
  // Expressions: eval_into writes the value to `out`, or answers false with the error kept in
  // error_ (no Result per node on the common path); eval wraps it for the other callers.
  [[nodiscard]] Result eval(std::uint32_t id);
  bool eval_into(std::uint32_t id, Value& out);
  [[nodiscard]] Result eval_node(const Expr& e);  // the kinds eval_into does not take itself
  bool failed(Error e);             // keeps `e` in error_; answers false
  Error take_error();
  bool eval_name(const Expr& e, Value& out);
  std::uint32_t id_of(const Expr& e) const {
    return static_cast<std::uint32_t>(&e - ast_.exprs.data());
  }
  [[nodiscard]] Result eval_call(const Expr& e);
  [[nodiscard]] Result eval_filter(const Expr& e, const Value* block_content);
  bool eval_filter(const Expr& e, const Value* block_content, Value& out);
  // The filter of `e` applied to an operand already evaluated (its arguments evaluated here).
  bool filter_value(const Expr& e, const Value& operand, Value& out);
  // The value of expression `id`, or null with the failure in error_. A bound name, and a key of
  // a map bound to a name, is answered in place (no copy; valid until the next binding); any
  // other expression is evaluated into `scratch`.
  [[gnu::always_inline]] const Value* eval_in_place(std::uint32_t id, Value& scratch) {
    // Inline for a loop body's common case: `name.key` of a map bound to a name, answered from
    // the memos (the general path answers the same).
    if (const Expr& e = ast_.exprs[id];
        e.kind == ExprKind::Attr && ast_.exprs[e.attr.object].kind == ExprKind::Name) {
      const Value* object = find_name(e.attr.object);
      if (object && object->kind() == Value::Kind::Map && !marked(*object)) {
        if (const Value* found = find_key(id, *object, ast_.name(e))) return found;
      }
    }
    return read_in_place(id, scratch);
  }
  const Value* read_in_place(std::uint32_t id, Value& scratch);  // eval_in_place's general path
  bool eval_test(const Expr& e, Value& out);
  bool eval_unary(const Expr& e, Value& out);
  bool eval_binary(const Expr& e, Value& out);
  [[nodiscard]] Result eval_collection(const Expr& e);
  [[nodiscard]] std::expected<void, Error> eval_args(const Expr& e, std::vector<Value>& pos,
                                       std::vector<std::pair<std::string_view, Value>>& kw);
  Value lookup(std::string_view name) const;
  // The value bound to `name` (a variable, or else a key of the context), or null.
  const Value* find_name(std::string_view name) const {
    std::uint32_t slot;
    return find_name(name, slot);
  }
  // The same, with the binding's index in vars_ (kNotBound when the name is not bound).
  const Value* find_name(std::string_view name, std::uint32_t& slot) const;
  // The same for the name expression `id`, answered from its memo when it has one (inline:
  // a loop's body asks this for most of its expressions).
  [[gnu::always_inline]] const Value* find_name(std::uint32_t id) {
    if (!memo_.empty()) {
      const Memo& memo = memo_[id];
      if (memo.names_version == names_version_ && memo.bindings == vars_.size()) {
        return memo.slot == kNotBound ? memo.in_context : &vars_[memo.slot].second;
      }
    }
    return search_name(id);
  }
  const Value* search_name(std::uint32_t id);  // find_name without an answer from the memo
  // The item under `key` in `map` (a map) for the attribute expression `id`, or null.
  [[gnu::always_inline]] const Value* find_key(std::uint32_t id, const Value& map,
                                               std::string_view key) {
    const Value::EntryView entries = ValueAccess::map_entries(map);
    if (!memo_.empty()) {
      // Records of one list share their keys, so the entry that held the key in the last one
      // most likely holds it in this one; keys are unique, so that entry is then the answer.
      // (A key that is not a string reads as empty text, and no attribute name is empty.)
      const std::uint32_t at = memo_[id].entry;
      if (at < entries.size() && same_text(entries[at].first.as_string(), key)) {
        return &entries[at].second;
      }
    }
    return search_key(id, entries, key);
  }
  const Value* search_key(std::uint32_t id, Value::EntryView entries, std::string_view key);
  void bind(std::string_view name, Value v);
  // Appends a binding; every new binding goes through here but a loop's own (see
  // names_version_).
  template <class V>
  void push_binding(std::string_view name, V&& v) {
    ++names_version_;
    vars_.emplace_back(name, std::forward<V>(v));
  }
  void push_frame() { frames_.push_back(vars_.size()); }
  void pop_frame() {
    vars_.resize(frames_.back());
    frames_.pop_back();
  }
  Error located(Error e, std::uint32_t offset) const;
  // Counts one loop iteration against the render's bound.
  [[nodiscard]] Done count_iteration() {
    if (++iterations_ > limits::kMaxIterations) return too_many_iterations();
    // An empty loop body does no other work: an iteration counts for the interrupt check.
    return charge(1);
  }
  [[nodiscard]] Done too_many_iterations();
  [[nodiscard]] Done enter();
  void leave() { --depth_; }
  // check_string_size past the least bound.
  [[nodiscard]] std::expected<void, Error> string_size_failure(std::size_t bytes) const;
  // charge() once the work has reached its bound or the next interrupt check.
  [[nodiscard]] std::expected<void, Error> settle_work() const;
  // A level entered with enter() (and, with kWithFrame, a frame of its own for the variables
  // bound inside), left however the block it guards ends.
  class Level {
   public:
    enum Frame : bool { kSameFrame = false, kWithFrame = true };
    Level(State& state, Frame frame) : state_(state), frame_(frame) {
      if (frame_) state_.push_frame();
    }
    ~Level() {
      if (frame_) state_.pop_frame();
      state_.leave();
    }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;

   private:
    State& state_;
    Frame frame_;
  };
  // At most this much of the output is reserved up front.
  static constexpr std::size_t kMaxOutputReserve = std::size_t{1} << 20;
  // Output bytes reserved for each value of the context.
  static constexpr std::size_t kReservePerValue = 16;

  const Environment::Impl& env_;
  const TemplateData& tpl_;
  const Ast& ast_;
  Value context_;
  std::vector<std::pair<std::string_view, Value>> vars_;
  std::vector<std::size_t> frames_;
  // What the lookups of one expression found the last time it ran, so that an expression run
  // again and again (a loop's body) skips its searches. An answer is used only once confirmed:
  // a name's while the bound names are the ones it was found among, a key's while the entry
  // it points at holds that key; otherwise the search runs and the memo is renewed.
  struct Memo {
    std::uint64_t names_version = 0;  // names_version_ when the name was found; 0: never
    std::uint32_t bindings = 0;       // vars_.size() then
    std::uint32_t slot = 0;           // the binding's index in vars_, or kNotBound
    const Value* in_context = nullptr;  // when not bound: the context's entry, or null
    std::uint32_t entry = 0;          // where the key was found in the last map read
  };
  static constexpr std::uint32_t kNotBound = UINT32_MAX;
  // One memo per expression, made when the first loop runs (before that every expression runs
  // once, and searching costs less than making the table).
  std::vector<Memo> memo_;
  // Changes whenever a binding is added, but when a loop's later iteration binds `loop` and its
  // target where its first iteration did: that puts back the names those places held. So the
  // bound names are the same as at an earlier time when this and vars_.size() are (bindings
  // change their value in place or go by resizing vars_ down, and neither changes a name).
  std::uint64_t names_version_ = 1;
  bool autoescape_ = false;
  bool tracks_taint_ = false;
  std::size_t depth_ = 0;
  StackRoom stack_;
  std::uint64_t iterations_ = 0;
  std::size_t output_budget_used_ = 0;
  std::optional<Error> error_;  // the failure an eval_into answered false for
  // The size bound, once measured (see max_string_bytes).
  mutable std::optional<std::size_t> max_bytes_;
  mutable std::uint64_t work_ = 0;
  // Why a metered print stopped, for printed() to report.
  mutable std::optional<Error> print_failure_;
  // Work at which the interrupt check is next asked.
  mutable std::uint64_t next_interrupt_check_ = 0;
  const RenderOptions& options_;
};

}  // namespace jinja
