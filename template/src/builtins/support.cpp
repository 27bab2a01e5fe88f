#include "builtins/support.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "limits.hpp"
#include "objects.hpp"

namespace jinja::builtins {

namespace {

struct SpecialCase {
  std::int32_t code;
  const char* lower;
  const char* title;
  const char* upper;
};

constexpr SpecialCase kSpecialCases[] = {
#include "builtins/multi_char_casing.inc"
};

const SpecialCase* special_case(std::int32_t cp) {
  if (cp < 0xDF) return nullptr;
  auto it = std::lower_bound(std::begin(kSpecialCases), std::end(kSpecialCases), cp,
                             [](const SpecialCase& s, std::int32_t c) { return s.code < c; });
  return it != std::end(kSpecialCases) && it->code == cp ? &*it : nullptr;
}

// Decodes one character; an invalid byte stands for itself.
std::int32_t decode(std::string_view s, std::size_t& i) {
  utf8proc_int32_t cp;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) {
    cp = -static_cast<unsigned char>(s[i]) - 1;  // marks a raw byte
    n = 1;
  }
  i += static_cast<std::size_t>(n);
  return cp;
}

void encode(std::string& out, std::int32_t cp) {
  if (cp < 0) {
    out.push_back(static_cast<char>(-(cp + 1)));
    return;
  }
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

enum class Case { Lower, Title, Upper };

constexpr std::int32_t kCapitalSigma = 0x3A3;
constexpr std::int32_t kFinalSigma = 0x3C2;

// A letter with case: what the final-sigma rule looks for around a capital sigma.
bool is_cased(std::int32_t cp) {
  if (cp < 0) return false;
  auto cat = utf8proc_category(cp);
  return cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL ||
         cat == UTF8PROC_CATEGORY_LT || utf8proc_tolower(cp) != cp || utf8proc_toupper(cp) != cp;
}

// Marks, format characters, modifiers and the in-word punctuation the rule looks through.
bool is_case_ignorable(std::int32_t cp) {
  switch (cp) {
    case '\'': case '.': case ':': case 0xB7: case 0x387: case 0x5F4: case 0x2018: case 0x2019:
    case 0x2024: case 0x2027: case 0xFE13: case 0xFE52: case 0xFE55: case 0xFF07: case 0xFF0E:
    case 0xFF1A:
      return true;
    default:
      break;
  }
  if (cp < 0x80) return cp == '^' || cp == '`';
  auto cat = utf8proc_category(cp);
  return cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_ME ||
         cat == UTF8PROC_CATEGORY_CF || cat == UTF8PROC_CATEGORY_LM ||
         cat == UTF8PROC_CATEGORY_SK;
}

// Whether the capital sigma at s[start, end) ends a word, so that it lowers to the final form
// as Python's str.lower does: a cased letter before it and none after it, looking through
// case-ignorable characters on both sides. Each scan stops at the next cased letter, so a
// text full of sigmas is still read a bounded number of times.
bool is_final_sigma(std::string_view s, std::size_t start, std::size_t end) {
  bool cased_before = false;
  for (std::size_t at = start; at > 0;) {
    std::size_t from = at - 1;
    while (from > 0 && at - from < 4 && (static_cast<unsigned char>(s[from]) & 0xC0) == 0x80) {
      --from;
    }
    std::size_t next = from;
    std::int32_t cp = decode(s, next);
    if (next != at) cp = -1;  // a stray continuation byte: neither cased nor ignorable
    if (!is_case_ignorable(cp)) {
      cased_before = is_cased(cp);
      break;
    }
    at = from;
  }
  if (!cased_before) return false;
  for (std::size_t i = end; i < s.size();) {
    std::int32_t cp = decode(s, i);
    if (!is_case_ignorable(cp)) return !is_cased(cp);
  }
  return true;
}

void append_cased(std::string& out, std::int32_t cp, Case c) {
  if (cp < 0) {
    encode(out, cp);
    return;
  }
  if (cp < 0x80) {
    char ch = static_cast<char>(cp);
    if (c == Case::Lower && ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    if (c != Case::Lower && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
    out.push_back(ch);
    return;
  }
  if (const SpecialCase* s = special_case(cp)) {
    const char* full = c == Case::Lower ? s->lower : c == Case::Title ? s->title : s->upper;
    if (full) {
      out += full;
      return;
    }
  }
  encode(out, c == Case::Lower   ? utf8proc_tolower(cp)
              : c == Case::Title ? utf8proc_totitle(cp)
                                 : utf8proc_toupper(cp));
}

// Lower-cases the character at s[i] and steps past it; the sigma depends on its neighbours.
void append_lowered(std::string& out, std::string_view s, std::size_t& i) {
  std::size_t start = i;
  std::int32_t cp = decode(s, i);
  if (cp == kCapitalSigma && is_final_sigma(s, start, i)) {
    encode(out, kFinalSigma);
  } else {
    append_cased(out, cp, Case::Lower);
  }
}

// Lower-cases s[i, end); the characters before `i` still count for the final sigma.
void append_lowered_from(std::string& out, std::string_view s, std::size_t i) {
  while (i < s.size()) {
    const char c = s[i];
    if (static_cast<unsigned char>(c) < 0x80) {  // no table look-up, no neighbours to look at
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
      ++i;
    } else {
      append_lowered(out, s, i);
    }
  }
}

bool is_space_cp(std::int32_t cp) {
  if (cp < 0) return false;
  if (cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F) || cp == 0x85) {
    return true;
  }
  if (cp < 0x80) return false;
  auto cat = utf8proc_category(cp);
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL ||
         cat == UTF8PROC_CATEGORY_ZP;
}

// A key of an attribute path is compared with a few of a map's keys while it is looked up.
constexpr std::uint64_t kPathWork = 4;

// Folding the case of an ASCII byte costs a few plain byte comparisons; other characters are
// looked up in the Unicode tables.
constexpr std::uint64_t kFoldWork = 4;
constexpr std::uint64_t kUnicodeFoldWork = 40;
constexpr std::uint64_t kAsciiFoldWork = 2;  // a pair of ASCII bytes folded in place

// A string's Unicode case folding ("ß" reads as "ss", "Straße" as "strasse"), produced one byte
// at a time by folding one character at a time. An invalid byte stands for itself.
class FoldedBytes {
 public:
  FoldedBytes(std::string_view s, std::size_t from) : s_(s), next_(from) {}
  // The next byte of the folded text, or -1 at its end.
  int next() {
    if (at_ == len_ && !refill()) return -1;
    return buffer_[at_++];
  }
  // What folding has cost so far, in work units.
  std::uint64_t work() const { return work_; }

 private:
  bool refill() {
    if (next_ >= s_.size()) return false;
    at_ = len_ = 0;
    auto c = static_cast<unsigned char>(s_[next_]);
    if (c < 0x80) {
      buffer_[len_++] = c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c;
      ++next_;
      work_ += kFoldWork;
      return true;
    }
    work_ += kUnicodeFoldWork;
    std::int32_t cp = decode(s_, next_);
    if (cp < 0) {
      buffer_[len_++] = static_cast<unsigned char>(-(cp + 1));
      return true;
    }
    utf8proc_int32_t folded[kMaxFolded];
    auto n = utf8proc_decompose_char(cp, folded, kMaxFolded, UTF8PROC_CASEFOLD, nullptr);
    if (n <= 0 || n > kMaxFolded) {
      folded[0] = cp;
      n = 1;
    }
    for (utf8proc_ssize_t k = 0; k < n; ++k) {
      len_ += static_cast<std::size_t>(utf8proc_encode_char(folded[k], buffer_ + len_));
    }
    return true;
  }

  static constexpr int kMaxFolded = 4;  // a character folds to at most three
  std::string_view s_;
  std::size_t next_;
  unsigned char buffer_[4 * kMaxFolded];
  std::size_t at_ = 0, len_ = 0;
  std::uint64_t work_ = 0;
};

// Orders two strings by their case folding. The longest common prefix of the raw bytes folds
// alike and is skipped at memcmp speed; folding starts at the last character boundary in it.
std::strong_ordering compare_folded_text(std::string_view a, std::string_view b,
                                         CompareCost& cost) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t same = 0;
  for (std::size_t chunk = 64; same < n && !cost.exhausted(); chunk = std::min<std::size_t>(chunk * 2, 1 << 16)) {
    const std::size_t len = std::min(chunk, n - same);
    cost.spent += len;
    if (std::memcmp(a.data() + same, b.data() + same, len) != 0) {
      while (a[same] == b[same]) ++same;
      break;
    }
    same += len;
  }
  if (cost.exhausted()) return std::strong_ordering::equal;
  // Back to the start of the character the bytes first differ in (on either side).
  auto continues = [](std::string_view s, std::size_t i) {
    return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
  };
  while (same > 0 && (continues(a, same) || continues(b, same))) --same;
  // ASCII on both sides folds by itself, a byte for a byte.
  for (std::size_t stop = std::min(n, same + 4096); same < n; stop = std::min(n, same + 4096)) {
    const std::size_t start = same;
    while (same < stop) {
      auto p = static_cast<unsigned char>(a[same]), q = static_cast<unsigned char>(b[same]);
      if ((p | q) >= 0x80) break;
      p = p >= 'A' && p <= 'Z' ? p + 32 : p;
      q = q >= 'A' && q <= 'Z' ? q + 32 : q;
      if (p != q) {
        cost.spent += kAsciiFoldWork * (same + 1 - start);
        return p <=> q;
      }
      ++same;
    }
    cost.spent += kAsciiFoldWork * (same - start);
    if (same < stop || cost.exhausted()) break;
  }
  if (cost.exhausted()) return std::strong_ordering::equal;
  FoldedBytes x(a, same), y(b, same);
  std::uint64_t charged = 0;
  auto charge_read = [&] {
    cost.spent += x.work() + y.work() - charged;
    charged = x.work() + y.work();
  };
  for (std::uint64_t k = 1;; ++k) {
    const int p = x.next(), q = y.next();
    if (p != q || p < 0) {
      charge_read();
      return p <=> q;
    }
    if (k % 4096 == 0) {
      charge_read();
      if (cost.exhausted()) return std::strong_ordering::equal;
    }
  }
}

std::strong_ordering compare_folded(const Value& a, const Value& b, CompareCost& cost) {
  if (ValueAccess::same_payload(a, b)) return std::strong_ordering::equal;
  if (a.kind() == Value::Kind::String && b.kind() == Value::Kind::String) {
    return compare_folded_text(a.as_string(), b.as_string(), cost);
  }
  if (a.kind() == Value::Kind::Seq && b.kind() == Value::Kind::Seq) {
    const auto& x = a.as_seq();
    const auto& y = b.as_seq();
    for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
      cost.spent += kCompareElementWork;
      if (auto c = compare_folded(x[i], y[i], cost); c != 0) return c;
      if (cost.exhausted()) return std::strong_ordering::equal;
    }
    return x.size() <=> y.size();
  }
  return compare_values(a, b, cost);
}

}  // namespace

Items items_of(const State& state, const Value& v) {
  if (auto r = state.require_defined(v); !r) return pass(r.error());
  if (v.kind() == Value::Kind::None) return std::vector<Value>{};
  return state.iterate(v);
}

std::expected<ItemsView, Error> view_items(const State& state, const Value& v) {
  if (v.kind() == Value::Kind::Seq) {
    // Borrowed, not copied, but walked all the same.
    if (auto r = state.charge(v.as_seq().size() * limits::kElementWork); !r) return pass(r.error());
    return ItemsView::borrow(v.as_seq());
  }
  auto items = items_of(state, v);
  if (!items) return pass(items.error());
  return ItemsView::own(std::move(*items));
}

std::expected<std::string, Error> text_of(const State& state, const Value& v) {
  if (auto r = state.require_defined(v); !r) return pass(r.error());
  // Printing a list or a map is work of its own, whatever the caller keeps of the text.
  return state.print(v);
}

std::expected<std::int64_t, Error> int_arg(const Value& v, std::string_view what) {
  switch (v.kind()) {
    case Value::Kind::Int: return v.as_int();
    case Value::Kind::Bool: return v.as_bool() ? 1 : 0;
    case Value::Kind::Undefined: return fail(ErrorKind::UndefinedError);
    case Value::Kind::UInt:
      return fail(ErrorKind::InvalidOperation, std::string(what) + " is out of range");
    default:
      return fail(ErrorKind::InvalidOperation, std::string(what) + " must be an integer, not " +
                                                   std::string(kind_name(v)));
  }
}

std::expected<std::size_t, Error> count_arg(const Value& v, std::string_view what) {
  auto n = int_arg(v, what);
  if (!n) return pass(n.error());
  if (*n < 0) return fail(ErrorKind::InvalidOperation, std::string(what) + " cannot be negative");
  return static_cast<std::size_t>(*n);
}

bool flag_arg(const Value& v, bool fallback) {
  if (v.is_undefined() || v.kind() == Value::Kind::None) return fallback;
  return is_truthy(v);
}

Value lookup_path(const State& state, const Value& item, const Value& path) {
  if (path.kind() != Value::Kind::String) return state.get_item(item, path);
  // The path is read once per item, and each key it names is compared with the keys of a map
  // a few times. Past the render's work bound the answer is undefined and quick: callers walk
  // many items, and the next charge they make fails.
  if (auto r = state.charge(path.as_string().size() * kPathWork); !r) return {};
  Value current = item;
  std::string_view rest = path.as_string();
  while (true) {
    std::size_t dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    if (current.is_undefined()) return current;
    std::int64_t index = 0;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), index);
    if (!part.empty() && ec == std::errc() && ptr == part.data() + part.size() &&
        current.kind() == Value::Kind::Seq) {
      current = state.get_item(current, Value::from_int(index));
    } else {
      current = state.get_attr(current, part);
    }
    if (dot == std::string_view::npos) return current;
    rest.remove_prefix(dot + 1);
  }
}

std::strong_ordering KeyOrder::compare(const Value& a, const Value& b) {
  if (cost_.exhausted()) return std::strong_ordering::equal;
  return case_sensitive_ ? compare_values(a, b, cost_) : compare_folded(a, b, cost_);
}

std::expected<void, Error> KeyOrder::settle() {
  auto r = state_.charge(cost_.spent);
  cost_ = state_.compare_cost();
  return r;
}

std::vector<std::string_view> characters_of(std::string_view s) {
  std::vector<std::string_view> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    decode(s, i);
    out.push_back(s.substr(start, i - start));
  }
  return out;
}

namespace {

// Maps the leading ASCII bytes of `s` into `out` in one pass over a buffer sized up front (a
// push_back per byte costs several times the mapping); answers how many bytes it mapped, so
// that the caller goes on from the first non-ASCII byte.
template <class Map>
std::size_t map_ascii_prefix(std::string& out, std::string_view s, Map map) {
  out.resize(s.size());
  char* p = out.data();
  std::size_t done = 0;
  while (done < s.size() && static_cast<unsigned char>(s[done]) < 0x80) {
    p[done] = map(s[done]);
    ++done;
  }
  out.resize(done);
  return done;
}

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// The ASCII characters after which `title` starts a word: white space as is_space_cp has it,
// '-' and the opening brackets.
constexpr std::array<bool, 128> kTitleSeparators = [] {
  std::array<bool, 128> t{};
  for (char c : std::string_view("-({[< ")) t[static_cast<unsigned char>(c)] = true;
  for (int c = 0x09; c <= 0x0D; ++c) t[c] = true;
  for (int c = 0x1C; c <= 0x1F; ++c) t[c] = true;
  return t;
}();
// ASCII in lower case ([0]) and in upper case ([1]), as title maps it inside a word and at its
// start.
constexpr std::array<std::array<char, 128>, 2> kTitleCase = [] {
  std::array<std::array<char, 128>, 2> t{};
  for (int c = 0; c < 128; ++c) {
    t[0][c] = ascii_lower(static_cast<char>(c));
    t[1][c] = ascii_upper(static_cast<char>(c));
  }
  return t;
}();

// Eight ASCII bytes at once: those from `lo` to `hi` get their case bit (0x20) flipped. Every
// byte is below 0x80 (the callers have checked), so an addition to one byte never carries
// into the next: a byte's top bit tells whether it is at least `lo`, and whether above `hi`.
constexpr std::uint64_t flip_case_in(std::uint64_t word, char lo, char hi) {
  constexpr std::uint64_t kEach = 0x0101010101010101;
  const std::uint64_t from_lo = word + kEach * static_cast<std::uint64_t>(0x80 - lo);
  const std::uint64_t past_hi = word + kEach * static_cast<std::uint64_t>(0x80 - hi - 1);
  return word ^ ((from_lo & ~past_hi & (kEach * 0x80)) >> 2);
}

// Maps ASCII `s` into `out` by flipping the case of the letters from `lo` to `hi`: a word at
// a time, the last word overlapping the one before (its bytes mapped again from `s`, alike);
// texts shorter than a word byte by byte.
template <char lo, char hi>
void flip_ascii_case(std::string_view s, char* out) {
  const char* in = s.data();
  const std::size_t n = s.size();
  if (n < 8) {
    for (std::size_t i = 0; i < n; ++i) {
      const char c = in[i];
      out[i] = c >= lo && c <= hi ? static_cast<char>(c ^ 0x20) : c;
    }
    return;
  }
  const auto map_word = [&](std::size_t at) {
    std::uint64_t word;
    std::memcpy(&word, in + at, sizeof word);
    word = flip_case_in(word, lo, hi);
    std::memcpy(out + at, &word, sizeof word);
  };
  for (std::size_t at = 0; at + 8 <= n; at += 8) map_word(at);
  if (n % 8 != 0) map_word(n - 8);
}

}  // namespace

void lower_ascii(std::string_view s, char* out) { flip_ascii_case<'A', 'Z'>(s, out); }
void upper_ascii(std::string_view s, char* out) { flip_ascii_case<'a', 'z'>(s, out); }
void title_ascii(std::string_view s, char* out) {
  // Two lookups a character and no branch: its case (upper at a word's start, lower elsewhere)
  // and whether the next one starts a word.
  std::size_t word_start = 1;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    *out++ = kTitleCase[word_start][c];
    word_start = kTitleSeparators[c];
  }
}

std::string lower_text(std::string_view s) {
  std::string out;
  const std::size_t done = map_ascii_prefix(out, s, ascii_lower);
  if (done < s.size()) {
    out.reserve(s.size() + s.size() / 2);
    append_lowered_from(out, s, done);
  }
  return out;
}

std::string upper_text(std::string_view s) {
  std::string out;
  const std::size_t done = map_ascii_prefix(out, s, ascii_upper);
  if (done == s.size()) return out;
  out.reserve(s.size() + s.size() / 2);
  for (std::size_t i = done; i < s.size();) {
    const char c = s[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
      ++i;
    } else {
      append_cased(out, decode(s, i), Case::Upper);
    }
  }
  return out;
}

std::string title_text(std::string_view s) {
  // Words begin after white space, '-', and opening brackets, as Jinja splits them.
  std::string out;
  bool word_start = true;
  const std::size_t done = map_ascii_prefix(out, s, [&word_start](char c) {
    const bool separator = kTitleSeparators[static_cast<unsigned char>(c)];
    const char mapped = separator ? c : word_start ? ascii_upper(c) : ascii_lower(c);
    word_start = separator;
    return mapped;
  });
  if (done == s.size()) return out;
  out.reserve(s.size() + s.size() / 2);
  for (std::size_t i = done; i < s.size();) {
    const char c = s[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      const bool separator = kTitleSeparators[static_cast<unsigned char>(c)];
      if (separator) {
        out.push_back(c);
      } else if (word_start) {
        out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
      } else {
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
      }
      word_start = separator;
      ++i;
      continue;
    }
    std::size_t start = i;
    std::int32_t cp = decode(s, i);
    if (cp == '-' || cp == '(' || cp == '{' || cp == '[' || cp == '<' || is_space_cp(cp)) {
      encode(out, cp);
      word_start = true;
    } else if (word_start) {
      append_cased(out, cp, Case::Upper);
      word_start = false;
    } else {
      i = start;
      append_lowered(out, s, i);
    }
  }
  return out;
}

std::string capitalize_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  if (!s.empty()) append_cased(out, decode(s, i), Case::Title);
  append_lowered_from(out, s, i);
  return out;
}

std::size_t non_ascii_bytes(std::string_view s) {
  // ASCII runs, the common case, eight bytes at a time; only words with a high bit are counted
  // byte by byte.
  std::size_t n = 0, i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if ((word & 0x8080808080808080ull) == 0) continue;
    for (std::size_t k = i; k < i + 8; ++k) n += static_cast<unsigned char>(s[k]) >= 0x80;
  }
  for (; i < s.size(); ++i) n += static_cast<unsigned char>(s[i]) >= 0x80;
  return n;
}

std::uint64_t case_work(std::string_view s) {
  return kCaseWork * s.size() + kUnicodeCaseWork * non_ascii_bytes(s);
}

std::expected<void, Error> charge_strip_set(const State& state, std::string_view chars) {
  if (auto r = state.charge(2 * chars.size()); !r) return r;
  return state.charge_sort(non_ascii_bytes(chars));
}

bool is_space_char(std::string_view ch) {
  std::size_t i = 0;
  return !ch.empty() && is_space_cp(decode(ch, i));
}

std::string_view strip_text(std::string_view s, const std::string_view* chars, bool left,
                            bool right) {
  // The characters to strip, gathered once (ASCII in a table, the others sorted): looking each
  // character of `s` up in `chars` by a scan would take |s| * |chars|.
  bool ascii[128] = {};
  std::vector<std::string_view> others;
  if (chars) {
    for (std::size_t i = 0; i < chars->size();) {
      const auto c = static_cast<unsigned char>((*chars)[i]);
      if (c < 0x80) {
        ascii[c] = true;
        ++i;
        continue;
      }
      const std::size_t start = i;
      decode(*chars, i);
      others.push_back(chars->substr(start, i - start));
    }
    std::sort(others.begin(), others.end());
    others.erase(std::unique(others.begin(), others.end()), others.end());
  }
  auto strippable = [&](std::string_view ch) {
    if (!chars) return is_space_char(ch);
    if (ch.size() == 1 && static_cast<unsigned char>(ch[0]) < 0x80) {
      return ascii[static_cast<unsigned char>(ch[0])];
    }
    return std::binary_search(others.begin(), others.end(), ch);
  };
  if (left) {
    std::size_t i = 0;
    while (i < s.size()) {
      std::size_t start = i;
      decode(s, i);
      if (!strippable(s.substr(start, i - start))) {
        i = start;
        break;
      }
    }
    s.remove_prefix(i);
  }
  if (right) {
    while (!s.empty()) {
      std::size_t start = s.size() - 1;
      while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
      if (!strippable(s.substr(start))) break;
      s.remove_suffix(s.size() - start);
    }
  }
  return s;
}

std::vector<Value> split_text(std::string_view s, const std::string_view* sep,
                              std::int64_t max_splits) {
  std::vector<Value> out;
  auto add = [&](std::string_view part) { out.push_back(Value::from_string(std::string(part))); };
  auto may_split = [&] { return max_splits < 0 || static_cast<std::int64_t>(out.size()) < max_splits; };
  if (!sep) {
    // Runs of white space separate words; what is left after the last split keeps its
    // trailing white space, as in Python.
    auto skip = [&](std::size_t i, bool space) {
      while (i < s.size()) {
        std::size_t next = i;
        if (is_space_cp(decode(s, next)) != space) break;
        i = next;
      }
      return i;
    };
    std::size_t i = skip(0, true);
    while (i < s.size()) {
      if (!may_split()) {
        add(s.substr(i));
        break;
      }
      std::size_t end = skip(i, false);
      add(s.substr(i, end - i));
      i = skip(end, true);
    }
    return out;
  }
  if (max_splits == 0) {
    add(s);
    return out;
  }
  if (sep->empty()) {
    add({});
    std::size_t i = 0;
    while (i < s.size() && may_split()) {
      std::size_t start = i;
      decode(s, i);
      add(s.substr(start, i - start));
    }
    add(s.substr(i));
    return out;
  }
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = may_split() ? find_text(s, *sep, pos) : std::string_view::npos;
    if (hit == std::string_view::npos) {
      add(s.substr(pos));
      return out;
    }
    add(s.substr(pos, hit - pos));
    pos = hit + sep->size();
  }
}

std::expected<std::string, Error> replace_text(const State& state, std::string_view s,
                                               std::string_view from, std::string_view to,
                                               std::int64_t count) {
  std::string out;
  std::int64_t done = 0;
  auto room = [&] { return count < 0 || done < count; };
  if (from.empty()) {
    std::size_t i = 0;
    while (true) {
      if (room()) {
        out += to;
        ++done;
      }
      if (auto r = state.check_string_size(out.size() + s.size()); !r) return pass(r.error());
      if (i >= s.size()) break;
      std::size_t start = i;
      decode(s, i);
      out += s.substr(start, i - start);
    }
    return out;
  }
  std::size_t pos = 0;
  while (room()) {
    std::size_t hit = find_text(s, from, pos);
    if (hit == std::string_view::npos) break;
    out += s.substr(pos, hit - pos);
    out += to;
    ++done;
    pos = hit + from.size();
    if (auto r = state.check_string_size(out.size()); !r) return pass(r.error());
  }
  out += s.substr(pos);
  if (auto r = state.check_string_size(out.size()); !r) return pass(r.error());
  return out;
}

Value keep_safe(const Value& source, std::string text) {
  return Value::from_string(std::move(text), source.is_safe());
}

}  // namespace jinja::builtins
