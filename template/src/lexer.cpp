#include "lexer.hpp"

namespace jinja {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Bytes of non-ASCII characters count as name characters, so names may be written in any
// script.
bool is_name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }

bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_octal_digit(char c) { return c >= '0' && c <= '7'; }
bool is_binary_digit(char c) { return c == '0' || c == '1'; }

// The end of a run of digits from `at`, where a single '_' may stand between two digits
// (`1_000`); `at` itself when no digit starts there.
template <class IsDigit>
std::size_t digits_end(std::string_view s, std::size_t at, IsDigit is_digit_of_base) {
  if (at >= s.size() || !is_digit_of_base(s[at])) return at;
  std::size_t end = at + 1;
  while (true) {
    std::size_t next = end < s.size() && s[end] == '_' ? end + 1 : end;
    if (next >= s.size() || !is_digit_of_base(s[next])) return end;
    end = next + 1;
  }
}

// The length of a based integer literal at the start of `s` (`0x1F`, `0o17`, `0b101`, with
// an optional '_' after the prefix and between digits), or 0 when there is none.
std::size_t based_integer_length(std::string_view s) {
  if (s.size() < 3 || s[0] != '0') return 0;
  const std::size_t from = s[2] == '_' ? 3 : 2;
  std::size_t end = from;
  switch (s[1] | 0x20) {
    case 'x': end = digits_end(s, from, is_hex_digit); break;
    case 'o': end = digits_end(s, from, is_octal_digit); break;
    case 'b': end = digits_end(s, from, is_binary_digit); break;
    default: return 0;
  }
  return end > from ? end : 0;
}

}  // namespace

Token Lexer::next() {
  while (pos_ < src_.size() && is_space(src_[pos_])) ++pos_;
  Token t;
  t.offset = static_cast<std::uint32_t>(pos_);
  if (pos_ >= src_.size()) return t;
  std::string_view rest = src_.substr(pos_);
  auto take = [&](Tok kind, std::size_t n) {
    t.kind = kind;
    t.text = rest.substr(0, n);
    pos_ += n;
    return t;
  };
  char c = rest[0];
  // End markers, optionally preceded by whitespace control.
  std::size_t ctl = (c == '-' || c == '+') ? 1 : 0;
  if (brackets_ == 0 && rest.size() >= ctl + 2) {
    std::string_view end = rest.substr(ctl, 2);
    if (end == "}}" || end == "%}") {
      t.strip_after = c == '-';
      return take(end == "}}" ? Tok::VarEnd : Tok::BlockEnd, ctl + 2);
    }
  }
  if (is_name_start(c)) {
    std::size_t n = 1;
    while (n < rest.size() && is_name_char(rest[n])) ++n;
    return take(Tok::Name, n);
  }
  if (is_digit(c)) {
    if (std::size_t based = based_integer_length(rest)) return take(Tok::Int, based);
    // Digits, a fraction, an exponent; '_' only between two digits of one part.
    std::size_t n = digits_end(rest, 0, is_digit);
    bool is_float = false;
    if (n + 1 < rest.size() && rest[n] == '.' && is_digit(rest[n + 1])) {
      is_float = true;
      n = digits_end(rest, n + 1, is_digit);
    }
    if (n < rest.size() && (rest[n] == 'e' || rest[n] == 'E')) {
      std::size_t m = n + 1;
      if (m < rest.size() && (rest[m] == '+' || rest[m] == '-')) ++m;
      if (m < rest.size() && is_digit(rest[m])) {
        is_float = true;
        n = digits_end(rest, m, is_digit);
      }
    }
    return take(is_float ? Tok::Float : Tok::Int, n);
  }
  if (c == '\'' || c == '"') {
    std::size_t n = 1;
    while (n < rest.size() && rest[n] != c) n += rest[n] == '\\' ? 2 : 1;
    if (n >= rest.size()) {
      t.kind = Tok::Bad;
      t.text = rest.substr(0, 1);
      return t;
    }
    return take(Tok::String, n + 1);
  }
  if (rest.size() >= 2) {
    char d = rest[1];
    if ((d == c && (c == '*' || c == '/')) ||
        (d == '=' && (c == '=' || c == '!' || c == '<' || c == '>'))) {
      return take(Tok::Op, 2);
    }
  }
  static constexpr std::string_view kOne = "+-*/%~<>=.,:|()[]{}";
  if (kOne.find(c) != std::string_view::npos) {
    if (c == '(' || c == '[' || c == '{') ++brackets_;
    if ((c == ')' || c == ']' || c == '}') && brackets_ > 0) --brackets_;
    return take(Tok::Op, 1);
  }
  t.kind = Tok::Bad;
  t.text = rest.substr(0, 1);
  return t;
}

}  // namespace jinja
