/*
 * Implements the engine's own objects: the loop object's attributes, printing, recursive call and
 * `cycle`/`changed` methods, namespace assignment, the function object, and HTML escaping.
 * `reaches` walks what a value owns and backs both `loop.changed` and `NamespaceObject::set_attr`.
 * Each of them refuses a value that would lead back to the loop or namespace being changed, so
 * neither object can come to own itself. `html_escaped_size` counts exactly the bytes
 * `append_html_escaped` writes, so a caller can check a size bound before building anything.
 */
#include "objects.hpp"

#include <algorithm>
#include <charconv>

#include "error_util.hpp"
#include "limits.hpp"

namespace jinja {

// Prints `<loop index0/length>`: the third iteration over five items prints `<loop 2/5>`. The
// 48-byte buffer holds any 64-bit number in decimal.
void LoopObject::print(std::string& out, PrintLimit&) const {
  char buf[48];
  auto r = std::to_chars(buf, buf + sizeof buf, index0);
  out += "<loop ";
  out.append(buf, r.ptr);
  out.push_back('/');
  r = std::to_chars(buf, buf + sizeof buf, items_.size());
  out.append(buf, r.ptr);
  out.push_back('>');
}

// All values are derived from index0 and the item count; with n = 5 and i = 2, index is 3,
// revindex 3 and revindex0 2. depth0 is computed in signed arithmetic.
std::optional<std::int64_t> LoopObject::number(std::string_view name) const {
  auto n = static_cast<std::int64_t>(items_.size());
  auto i = static_cast<std::int64_t>(index0);
  if (same_text(name, "index")) return i + 1;
  if (same_text(name, "index0")) return i;
  if (same_text(name, "revindex")) return n - i;
  if (same_text(name, "revindex0")) return n - i - 1;
  if (same_text(name, "length")) return n;
  if (same_text(name, "depth")) return depth_;
  if (same_text(name, "depth0")) return static_cast<std::int64_t>(depth_) - 1;
  return std::nullopt;
}

// Numeric attributes are tried first. previtem and nextitem give an empty Value at either end of
// the items, as do unknown names.
Value LoopObject::get_attr(std::string_view name) const {
  if (auto number_attr = number(name)) return Value::from_int(*number_attr);
  auto n = static_cast<std::int64_t>(items_.size());
  auto i = static_cast<std::int64_t>(index0);
  if (name == "first") return Value::from_bool(i == 0);
  if (name == "last") return Value::from_bool(i + 1 == n);
  if (name == "previtem") return i > 0 ? items_[index0 - 1] : Value();
  if (name == "nextitem") return i + 1 < n ? items_[index0 + 1] : Value();
  return {};
}

namespace {

// Whether `target` is reached from `from` through what values own: items of lists and maps,
// a namespace's attributes, a loop's items and what its `changed` keeps. Only the two
// objects that can change after they are built close a cycle, so only parts that hold one
// of them are entered.
bool reaches(const Value& from, const Object* target) {
  // A worklist of pointers into the values themselves, so nothing is copied. `seen` stops an
  // object that is shared, or part of a cycle, from being walked twice.
  std::vector<const Value*> todo{&from};
  std::vector<const Object*> seen;
  while (!todo.empty()) {
    const Value& v = *todo.back();
    todo.pop_back();
    // A part holding neither a namespace nor a loop cannot contain the target, so it is not
    // entered.
    if (!ValueAccess::holds_namespace(v) && !ValueAccess::holds_loop(v)) continue;
    if (v.kind() == Value::Kind::Seq) {
      for (const Value& item : v.as_seq()) todo.push_back(&item);
    } else if (v.kind() == Value::Kind::Map) {
      for (const auto& [key, item] : v.as_map()) todo.push_back(&item);
    } else if (const Object* o = as_object(v)) {
      if (o == target) return true;
      if (std::ranges::find(seen, o) != seen.end()) continue;
      seen.push_back(o);
      if (const auto* loop = dynamic_cast<const LoopObject*>(o)) {
        for (const Value& item : loop->items()) todo.push_back(&item);
        todo.push_back(&loop->kept());
      } else if (auto entries = o->entries()) {
        for (const auto& [key, item] : *entries) todo.push_back(&item);
      }
    }
  }
  return false;
}

}  // namespace

// Only a loop marked recursive may be called. It takes exactly one positional argument, and the
// new run is one level deeper.
std::expected<Value, Error> LoopObject::call(State& state, Args& args) const {
  if (!stmt_.recursive) {
    return fail(ErrorKind::InvalidOperation, "cannot recurse outside of recursive loop");
  }
  auto iterable = args.require(0);
  if (!iterable) return iterable;
  if (auto d = args.done(); !d) return std::unexpected(d.error());
  return state.recurse_loop(stmt_, *iterable, depth_ + 1);
}

std::expected<Value, Error> LoopObject::call_method(State& state, std::string_view name,
                                                    Args& args) const {
  // Picks by index0 modulo the argument count: at index0 3 with two arguments, the second is
  // returned.
  if (name == "cycle") {
    auto items = args.rest(0);
    if (items.empty()) return Value::none();
    return items[index0 % items.size()];
  }
  if (name == "changed") {
    auto items = args.rest(0);
    // A single argument is compared as it is, several as one list.
    Value current = items.size() == 1 ? items[0] : Value::from_seq({items.begin(), items.end()});
    // What `changed` keeps, the loop owns: it must not lead back to this loop.
    if (reaches(current, this)) {
      return fail(ErrorKind::InvalidOperation, "loop.changed cannot keep the loop itself");
    }
    bool changed = true;
    // The first call always answers true. A failure of the comparison, such as an exceeded limit,
    // is passed on.
    if (changed_seen_) {
      auto same = state.equal(current, last_changed_);
      if (!same) return std::unexpected(same.error());
      changed = !*same;
    }
    changed_seen_ = true;
    // The new value is kept only after the comparison with the old one.
    last_changed_ = std::move(current);
    return Value::from_bool(changed);
  }
  return fail(ErrorKind::UnknownMethod, "loop has no method named " + std::string(name));
}

void NamespaceObject::print(std::string& out, PrintLimit& limit) const {
  // Printed as a map in key order.
  append_repr(out, ValueAccess::make_sorted_map(entries_), limit);
}

Value NamespaceObject::get_attr(std::string_view name) const {
  const Value* v = entries_find(entries_, name);
  return v ? *v : Value();
}

bool NamespaceObject::holds_taint() const {
  return std::ranges::any_of(entries_, [](const auto& entry) {
    return jinja::holds_taint(entry.first) || jinja::holds_taint(entry.second);
  });
}

std::expected<void, Error> NamespaceObject::set_attr(std::string_view name, Value value) const {
  // A namespace inside a namespace could come to hold itself; printing or comparing it would
  // then never end, and the cycle would never be freed.
  if (ValueAccess::holds_namespace(value)) {
    return fail(ErrorKind::InvalidOperation, "a namespace cannot hold a namespace");
  }
  // Nor a loop that owns this namespace, through its items or what `changed` keeps.
  if (ValueAccess::holds_loop(value) && reaches(value, this)) {
    return fail(ErrorKind::InvalidOperation, "a namespace cannot hold a loop over itself");
  }
  // Values carried across loop iterations could otherwise grow without bound.
  if (auto r = check_shape(value); !r) return r;
  // An existing key is replaced in place. entries_ is mutable, so writing through the pointer
  // changes no const object.
  if (const Value* v = entries_find(entries_, name)) {
    *const_cast<Value*>(v) = std::move(value);
    return {};
  }
  // A new key is appended to a copy, and make_map re-sorts the entries, keeping entries_ sorted by
  // key.
  Value::Entries updated = entries_;
  updated.emplace_back(Value::from_string(std::string(name)), std::move(value));
  Value sorted = make_map(std::move(updated));
  entries_.assign(sorted.as_map().begin(), sorted.as_map().end());
  return {};
}

void FunctionObject::print(std::string& out, PrintLimit&) const {
  out += "<function ";
  out += name_;
  out.push_back('>');
}

std::expected<Value, Error> FunctionObject::call(State& state, Args& args) const {
  return fn_(state, args);
}

// Each special byte adds its entity's length less one: `&amp;` adds 4, so `a<b` escapes to 6
// bytes.
std::size_t html_escaped_size(std::string_view text) {
  std::size_t size = text.size();
  for (char c : text) {
    switch (c) {
      case '&': size += 4; break;
      case '<':
      case '>': size += 3; break;
      case '"':
      case '\'':
      case '/': size += 5; break;
      default: break;
    }
  }
  return size;
}

void append_html_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      case '/': out += "&#x2f;"; break;
      default: out.push_back(c);
    }
  }
}

}  // namespace jinja
