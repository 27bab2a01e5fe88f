// Filters over text: case, replace, trim, split, lines, indent, format, pprint.
#include <type_traits>
#include <utility>

#include "builtins/support.hpp"
#include "limits.hpp"
#include "objects.hpp"

namespace jinja::builtins {

namespace {

// ChangeAscii: a void(std::string_view, char*) that maps ASCII text byte for byte, or nullptr.
// Told apart by type, not by comparing the pointer: GCC's UBSan makes that comparison no
// longer a constant expression.
template <std::string (*Change)(std::string_view), bool KeepSafe, auto ChangeAscii = nullptr>
[[nodiscard]] Result change_case(State& state, const Value& self, Args& args) {
  // The filter takes no arguments, so a failed done() is passed on before any text is read or any
  // work is charged.
  if (auto d = args.done(); !d) return pass(d.error());
  // Declared at function scope because `text` may view it, and that view is used until the
  // function returns.
  std::string converted;  // the printed form of a value that is not a string
  std::string_view text;
  if (self.kind() == Value::Kind::String) {
    text = self.as_string();  // read in place: no copy of the text first
  } else {
    auto printed = text_of(state, self);
    if (!printed) return pass(printed.error());
    converted = std::move(*printed);
    text = converted;
  }
  // Work is charged before any conversion, so a render over its budget fails without building the
  // result. For example, 10 bytes of which 4 are non-ASCII cost 10 * kCaseWork + 4 *
  // kUnicodeCaseWork.
  const std::size_t wide = non_ascii_bytes(text);
  if (auto r = state.charge(kCaseWork * text.size() + kUnicodeCaseWork * wide); !r) {
    return pass(r.error());
  }
  // Resolved at compile time: "capitalize" is instantiated without an ASCII mapper, so this block
  // is discarded for it and it always goes through `Change`.
  if constexpr (!std::is_null_pointer_v<decltype(ChangeAscii)>) {
    // ASCII text maps byte for byte: written straight into the result.
    if (wide == 0) {
      // The result is marked safe only when the filter keeps safety and the input was safe.
      // "title" passes KeepSafe false, so its output never keeps the mark.
      return ValueAccess::make_string(text.size(), KeepSafe && self.is_safe(),
                                      [text](char* out) { ChangeAscii(text, out); });
    }
  }
  // Reached when the text has at least one non-ASCII byte, or when no ASCII mapper was given.
  std::string out = Change(text);
  return KeepSafe ? keep_safe(self, std::move(out)) : Value::from_string(std::move(out));
}

[[nodiscard]] Result replace(State& state, const Value& self, Args& args) {
  // `count` is optional; `n` stays -1 when it is absent or none, and that -1 is what replace_text
  // receives.
  auto bound = args.bind(required("old"), required("new"), optional("count"));
  if (!bound) return pass(bound.error());
  auto& [from, to, count] = *bound;
  auto text = text_of(state, self);
  if (!text) return pass(text.error());
  auto old_text = text_of(state, from);
  if (!old_text) return pass(old_text.error());
  auto new_text = text_of(state, to);
  if (!new_text) return pass(new_text.error());
  std::int64_t n = -1;
  if (!count.is_undefined() && count.kind() != Value::Kind::None) {
    auto c = int_arg(count, "count");
    if (!c) return pass(c.error());
    n = *c;
  }
  // Inside an autoescape block a safe text stays safe: what is put in is escaped first.
  bool safe = self.is_safe() && state.autoescape();
  // Only unsafe `old`/`new` values are escaped, so both sides match the escaped form already in
  // the safe text. For example, an unsafe "<" becomes "&lt;" and so finds "&lt;" in the text.
  if (safe) {
    std::string escaped_old, escaped_new;
    // The comma expression escapes into a temporary first and then overwrites the argument text
    // with it.
    if (!from.is_safe()) append_html_escaped(escaped_old, *old_text), *old_text = escaped_old;
    if (!to.is_safe()) append_html_escaped(escaped_new, *new_text), *new_text = escaped_new;
  }
  auto out = replace_text(state, *text, *old_text, *new_text, n);
  if (!out) return pass(out.error());
  // Outside an autoescape block `safe` is false, so even a safe input comes back unmarked.
  return Value::from_string(std::move(*out), safe);
}

[[nodiscard]] Result trim(State& state, const Value& self, Args& args) {
  auto bound = args.bind(optional("chars"));
  if (!bound) return pass(bound.error());
  auto& [chars] = *bound;
  auto text = text_of(state, self);
  if (!text) return pass(text.error());
  std::string set;
  // An absent or none `chars` leaves `custom` false, and strip_text then gets a null set instead
  // of an empty one.
  bool custom = !chars.is_undefined() && chars.kind() != Value::Kind::None;
  if (custom) {
    auto c = text_of(state, chars);
    if (!c) return pass(c.error());
    set = std::move(*c);
  }
  // strip_text takes a pointer to a view, so the view must exist as a named object before the
  // call.
  std::string_view set_view = set;
  if (custom) {
    // Only a caller-given set is charged; the default set costs nothing here.
    if (auto r = charge_strip_set(state, set); !r) return pass(r.error());
  }
  return keep_safe(self, std::string(strip_text(*text, custom ? &set_view : nullptr, true, true)));
}

[[nodiscard]] Result split(State& state, const Value& self, Args& args) {
  auto bound = args.bind(optional(), optional());
  if (!bound) return pass(bound.error());
  auto& [sep, max] = *bound;
  // An undefined value is rejected by require_defined before the type check, so it gets that error
  // rather than the type error below.
  if (auto r = state.require_defined(self); !r) return pass(r.error());
  // Unlike trim, a non-string is not printed first: any other kind fails.
  if (self.kind() != Value::Kind::String) {
    return fail(ErrorKind::InvalidOperation, "cannot split a value of type " +
                                                 std::string(kind_name(self)));
  }
  std::int64_t n = -1;
  if (!max.is_undefined() && max.kind() != Value::Kind::None) {
    auto m = int_arg(max, "maximum number of splits");
    if (!m) return pass(m.error());
    n = *m;
  }
  // With no separator (absent or none), split_text gets a null separator pointer.
  if (sep.is_undefined() || sep.kind() == Value::Kind::None) {
    return Value::from_seq(split_text(self.as_string(), nullptr, n));
  }
  // A separator of any kind other than string fails, even a number.
  if (sep.kind() != Value::Kind::String) {
    return fail(ErrorKind::InvalidOperation, "the separator must be a string");
  }
  std::string_view s = sep.as_string();
  return Value::from_seq(split_text(self.as_string(), &s, n));
}

[[nodiscard]] Result lines(State& state, const Value& self, Args& args) {
  if (auto d = args.done(); !d) return pass(d.error());
  if (auto r = state.require_defined(self); !r) return pass(r.error());
  if (self.kind() != Value::Kind::String) {
    return fail(ErrorKind::InvalidOperation, "cannot split a value of type " +
                                                 std::string(kind_name(self)) + " into lines");
  }
  // Lines end at "\n" or "\r\n"; a final line ending does not start another line.
  std::string_view s = self.as_string();
  std::vector<Value> out;
  // Traced: "a\r\nb\n" gives ["a", "b"], because the final "\n" empties `s` and ends the loop.
  // "a\n\nb" gives ["a", "", "b"], and an empty string gives an empty list.
  while (!s.empty()) {
    std::size_t nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    // A '\r' is dropped only when a '\n' follows it, so a lone "\r" at the very end stays in the
    // last line.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(Value::from_string(std::string(line)));
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return Value::from_seq(std::move(out));
}

[[nodiscard]] Result indent(State& state, const Value& self, Args& args) {
  auto bound = args.bind(optional("width"), optional("first"), optional("blank"));
  if (!bound) return pass(bound.error());
  auto& [width, first, blank] = *bound;
  auto text = text_of(state, self);
  if (!text) return pass(text.error());
  std::string prefix;
  // A string width is used as the prefix exactly as given.
  if (width.kind() == Value::Kind::String) {
    prefix = width.as_string();
  } else {
    // The default width is 4 spaces; a numeric width is read through count_arg.
    std::size_t n = 4;
    if (!width.is_undefined()) {
      auto w = count_arg(width, "indent width");
      if (!w) return pass(w.error());
      n = *w;
    }
    // The size is checked before `n` spaces are allocated, so a huge width fails without
    // allocating.
    if (auto r = state.check_string_size(n); !r) return pass(r.error());
    prefix.assign(n, ' ');
  }
  bool indent_first = flag_arg(first, false);
  bool indent_blank = flag_arg(blank, false);
  // Every line but the first is indented (the first too when asked); empty lines only when
  // asked. Line endings, a final one included, are kept as they are.
  std::string out;
  std::string_view rest = *text;
  bool at_first = true;
  // Traced with width 2: "a\n\nb\n" becomes "a\n\n  b\n". The first line and the blank line get no
  // prefix, and the empty piece after the final "\n" is the last line and stays empty.
  while (true) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    bool is_last = nl == std::string_view::npos;
    if ((!at_first || indent_first) && (!line.empty() || indent_blank)) {
      out += prefix;
    }
    out += line;
    // The size is checked after each line, so the output stops growing as soon as it passes the
    // bound.
    if (auto r = state.check_string_size(out.size()); !r) return pass(r.error());
    if (is_last) break;
    out.push_back('\n');
    rest.remove_prefix(nl + 1);
    at_first = false;
  }
  return keep_safe(self, std::move(out));
}

[[nodiscard]] Result format(State& state, const Value& self, Args& args) {
  // All positional arguments from index 0 and all keywords are taken as they are; they are never
  // bound by name.
  auto positional = args.rest(0);
  auto keywords = args.keywords();
  if (auto r = state.require_defined(self); !r) return pass(r.error());
  if (self.kind() != Value::Kind::String) {
    return fail(ErrorKind::InvalidOperation, "format needs a string to format, not " +
                                                 std::string(kind_name(self)));
  }
  // `named` stays undefined when there are no keywords. printf_format then looks up "%(key)s" in a
  // lone positional argument instead.
  Value named;
  if (!keywords.empty()) {
    Value::Entries entries;
    for (const auto& [k, v] : keywords) entries.emplace_back(Value::from_string(std::string(k)), v);
    named = make_map(std::move(entries));
  }
  auto out = printf_format(state, self.as_string(), positional, named);
  // An error is returned as is. On success the formatted string is copied into a new value so that
  // keep_safe can carry over the input's safe mark.
  if (!out) return out;
  return keep_safe(self, std::string(out->as_string()));
}

// False when the value nests deeper than the engine's recursion bound. Stops expanding where
// the limit says (past the size bound, or when the render must stop): a list can hold one long
// list many times over.
bool pretty(std::string& out, const Value& v, std::size_t depth, PrintLimit& limit) {
  // Depth is checked before the limit, so a value nested too deeply is reported even when the
  // output would be cut short.
  if (depth > limits::kMaxRecursion) return false;
  // Returning true here means only that output stopped; pprint learns of the cut through
  // state.printed.
  if (!limit.keep_going(out)) return true;
  std::optional<Value::EntryView> entries;
  // Maps and objects that have entries share the brace layout below. For an object, its entries
  // replace any taken from a map.
  if (v.kind() == Value::Kind::Map) entries = v.as_map();
  if (const Object* o = as_object(v)) entries = o->entries();
  std::string indent((depth + 1) * 4, ' ');
  // Tuples and empty lists fall through to append_repr rather than the bracket layout.
  if (v.kind() == Value::Kind::Seq && !ValueAccess::is_tuple(v) && !v.as_seq().empty()) {
    out += "[\n";
    for (const Value& item : v.as_seq()) {
      out += indent;
      if (!pretty(out, item, depth + 1, limit)) return false;
      out += ",\n";
    }
    // At depth 1, items are indented 8 spaces and the closing bracket 4.
    out.append(depth * 4, ' ');
    out += "]";
  } else if (entries && !entries->empty()) {
    out += "{\n";
    for (const auto& [key, item] : *entries) {
      out += indent;
      append_repr(out, key, limit);
      out += ": ";
      if (!pretty(out, item, depth + 1, limit)) return false;
      out += ",\n";
    }
    out.append(depth * 4, ' ');
    out += "}";
  } else {
    append_repr(out, v, limit);
  }
  return true;
}

[[nodiscard]] Result pprint(State& state, const Value& self, Args& args) {
  if (auto d = args.done(); !d) return pass(d.error());
  if (auto r = state.require_defined(self); !r) return pass(r.error());
  std::string out;
  PrintLimit limit = state.print_limit(out);
  const bool nested_within_bound = pretty(out, self, 0, limit);
  // The limit result is reported before the nesting failure, so a cut-short print takes precedence
  // over "nested too deeply".
  if (auto r = state.printed(limit, out); !r) return pass(r.error());
  if (!nested_within_bound) return fail(ErrorKind::LimitExceeded, "value is nested too deeply");
  if (auto r = state.check_string_size(out.size()); !r) return pass(r.error());
  return Value::from_string(std::move(out));
}

}  // namespace

AsciiCaseFilter ascii_case_filter(BuiltinFilter fn) {
  // These compare against the very instantiations registered below, so only "lower", "upper" and
  // "title" match. The bool returned with each mapper mirrors its KeepSafe argument, and
  // "capitalize" yields the empty result.
  if (fn == change_case<lower_text, true, lower_ascii>) return {lower_ascii, true};
  if (fn == change_case<upper_text, true, upper_ascii>) return {upper_ascii, true};
  if (fn == change_case<title_text, false, title_ascii>) return {title_ascii, false};
  return {};
}

void register_string_filters(Registry& registry) {
  registry.add_filter("lower", change_case<lower_text, true, lower_ascii>);
  registry.add_filter("upper", change_case<upper_text, true, upper_ascii>);
  registry.add_filter("capitalize", change_case<capitalize_text, true>);
  registry.add_filter("title", change_case<title_text, false, title_ascii>);
  registry.add_filter("replace", replace);
  registry.add_filter("trim", trim);
  registry.add_filter("split", split);
  registry.add_filter("lines", lines);
  registry.add_filter("indent", indent);
  registry.add_filter("format", format);
  registry.add_filter("pprint", pprint);
}

}  // namespace jinja::builtins
