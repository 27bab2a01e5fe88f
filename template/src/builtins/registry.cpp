/*
 * These are the lookup tables, argument bookkeeping and shared standard registry behind every
 * builtin. NameTable keeps its entries in insertion order, plus a power-of-two array of 16-bit
 * slots probed linearly; put grows that array before inserting, so every probe reaches an empty
 * slot. Args records which positionals (as a high-water mark) and which keywords a builtin read,
 * so done() can reject the rest. Registry sends each kind of builtin to its own table, with
 * methods split by receiver. standard() fills the registry once by running the registration groups
 * in a fixed order.
 */
#include "builtins/registry.hpp"

#include <algorithm>

namespace jinja {

template <class Fn>
std::uint32_t NameTable<Fn>::hash(std::string_view name) {
  // Builtin names are a few ASCII letters; mixing each byte in by a multiply spreads them well
  // enough over a table four times their number.
  std::uint32_t h = 2166136261u;
  // Each byte is xor-ed in and then multiplied. The final h ^ (h >> 15) folds high bits down, so
  // the low bits kept by the mask depend on the whole name.
  for (const char c : name) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h ^ (h >> 15);
}

template <class Fn>
std::size_t NameTable<Fn>::slot_of(std::string_view name) const {
  // The slot count is a power of two, so masking wraps the probe.
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash(name) & mask;; i = (i + 1) & mask) {
    const std::uint16_t at = slots_[i];
    // This linear probe ends only at the name or an empty slot. grow keeps the table at least four
    // times fuller than needed, so an empty slot always exists; find guards the empty table before
    // calling this.
    if (at == 0 || entries_[at - 1].first == name) return i;
  }
}

template <class Fn>
Fn NameTable<Fn>::find(std::string_view name) const {
  // A name longer than any registered one, or any name before the first put, is rejected without
  // hashing.
  if (name.size() > longest_ || slots_.empty()) return nullptr;
  const std::uint16_t at = slots_[slot_of(name)];
  return at == 0 ? nullptr : entries_[at - 1].second;
}

template <class Fn>
void NameTable<Fn>::grow() {
  // The size is the smallest power of two, at least 64, that covers four times the entries plus
  // the one about to be added. For example, 20 entries need 84, which rounds up to 128.
  std::size_t size = 64;
  while (size < 4 * (entries_.size() + 1)) size *= 2;
  // The table only grows. When it does, each entry is placed again, because slot positions depend
  // on the mask.
  if (size <= slots_.size()) return;
  slots_.assign(size, 0);
  for (std::size_t e = 0; e < entries_.size(); ++e) {
    slots_[slot_of(entries_[e].first)] = static_cast<std::uint16_t>(e + 1);
  }
}

template <class Fn>
void NameTable<Fn>::put(std::string_view name, Fn fn) {
  grow();  // room for one more, so the probe below ends at an empty slot
  const std::size_t slot = slot_of(name);
  if (slots_[slot] != 0) {
    // A repeated name keeps its original entry and position; only the function is replaced.
    entries_[slots_[slot] - 1].second = fn;
    return;
  }
  entries_.emplace_back(name, fn);
  slots_[slot] = static_cast<std::uint16_t>(entries_.size());
  longest_ = std::max(longest_, name.size());
}

template <class Fn>
std::vector<std::string> NameTable<Fn>::sorted_names() const {
  std::vector<std::string> names;
  names.reserve(entries_.size());
  for (const auto& [name, fn] : entries_) names.emplace_back(name);
  // The sort works on a copy; entries_ keeps its insertion order, which the slots refer to.
  std::ranges::sort(names);
  return names;
}

// The member templates are defined in this file, so each function type in use is instantiated
// here.
template class NameTable<BuiltinFilter>;
template class NameTable<BuiltinTest>;
template class NameTable<BuiltinGlobal>;

Value Args::get(std::size_t index, std::string_view name) {
  if (index < positional_.size()) {
    // positional_taken_ is a high-water mark: reading index 2 also counts indices 0 and 1 as taken
    // for done().
    positional_taken_ = std::max(positional_taken_, index + 1);
    return positional_[index];
  }
  // The keyword is consulted only when no positional covers the index.
  return name.empty() ? Value() : keyword(name);
}

std::expected<Value, Error> Args::require(std::size_t index, std::string_view name) {
  Value v = get(index, name);
  // given() separates an argument passed as undefined, which is accepted, from one not passed at
  // all.
  if (v.is_undefined() && !given(index, name)) return fail(ErrorKind::MissingArgument);
  return v;
}

bool Args::given(std::size_t index, std::string_view name) const {
  if (index < positional_.size()) return true;
  return !name.empty() &&
         std::ranges::any_of(keywords_, [name](const Kwarg& kw) { return kw.first == name; });
}

Value Args::keyword(std::string_view name) {
  for (std::size_t i = 0; i < keywords_.size(); ++i) {
    if (keywords_[i].first == name) {
      // Only the first 64 keywords are tracked, and done() checks only those.
      if (i < 64) keywords_taken_ |= std::uint64_t{1} << i;
      return keywords_[i].second;
    }
  }
  return {};
}

std::span<const Value> Args::rest(std::size_t from) {
  // Every positional counts as taken, even when `from` is past the end.
  positional_taken_ = std::max(positional_taken_, positional_.size());
  return from < positional_.size() ? positional_.subspan(from) : std::span<const Value>{};
}

std::span<const Kwarg> Args::keywords() {
  // This flag makes done() skip the per-keyword check entirely.
  all_keywords_taken_ = true;
  return keywords_;
}

bool Args::holds_taint() const {
  return std::ranges::any_of(positional_, [](const Value& v) { return jinja::holds_taint(v); }) ||
         std::ranges::any_of(keywords_, [](const Kwarg& k) { return jinja::holds_taint(k.second); });
}

std::expected<void, Error> Args::done() const {
  // Any positional beyond the highest one read is surplus.
  if (positional_taken_ < positional_.size()) return fail(ErrorKind::TooManyArguments);
  if (!all_keywords_taken_) {
    for (std::size_t i = 0; i < keywords_.size() && i < 64; ++i) {
      if (!(keywords_taken_ & (std::uint64_t{1} << i))) {
        return fail(ErrorKind::TooManyArguments,
                    "unknown keyword argument " + std::string(keywords_[i].first));
      }
    }
  }
  return {};
}

void Registry::add_filter(std::string_view name, BuiltinFilter fn) { filters_.put(name, fn); }
void Registry::add_test(std::string_view name, BuiltinTest fn) { tests_.put(name, fn); }
void Registry::add_global(std::string_view name, BuiltinGlobal fn) { globals_.put(name, fn); }
void Registry::add_method(MethodReceiver receiver, std::string_view name, BuiltinMethod fn) {
  methods_[static_cast<int>(receiver)].put(name, fn);
}

BuiltinFilter Registry::filter(std::string_view name) const { return filters_.find(name); }
BuiltinTest Registry::test(std::string_view name) const { return tests_.find(name); }
BuiltinGlobal Registry::global(std::string_view name) const { return globals_.find(name); }
BuiltinMethod Registry::method(MethodReceiver receiver, std::string_view name) const {
  return methods_[static_cast<int>(receiver)].find(name);
}

std::vector<std::string> Registry::global_names() const { return globals_.sorted_names(); }

const Registry& Registry::standard() {
  // Built once, then only read: every environment shares it.
  static const Registry registry = [] {
    Registry r;
    register_core(r);
    register_globals(r);
    register_filters(r);
    register_tests(r);
    register_methods(r);
    return r;
  }();
  return registry;
}

}  // namespace jinja
