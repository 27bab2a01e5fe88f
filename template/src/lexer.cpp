#include "lexer.hpp"

#include <array>
#include <cstring>

namespace jinja {

namespace {

constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Bytes of non-ASCII characters count as name characters, so names may be written in any
// script.
constexpr bool is_name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
constexpr bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }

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

// What a byte may start, looked up once per token. Operators and brackets are grouped by
// what may follow them: an end marker, a second character, or nothing.
enum class Start : std::uint8_t {
  Other,     // no token starts here
  Space,
  Name,
  Digit,
  Quote,
  Single,    // . , : | ~ : always one character
  Open,      // ( [ {
  Close,     // ) ]
  RBrace,    // } : or `}}` ending a variable tag
  Sign,      // + - : or whitespace control before an end marker
  Percent,   // % : or `%}` ending a block tag
  Doubled,   // * / = : or `**`, `//`, `==`
  Compare,   // ! < > : or `!=`, `<=`, `>=` (`!` alone is no token)
};

constexpr std::array<Start, 256> kStart = [] {
  std::array<Start, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    if (is_space(ch)) t[c] = Start::Space;
    else if (is_name_start(ch)) t[c] = Start::Name;
    else if (is_digit(ch)) t[c] = Start::Digit;
    else if (ch == '\'' || ch == '"') t[c] = Start::Quote;
  }
  auto set = [&](std::string_view chars, Start s) {
    for (char ch : chars) t[static_cast<unsigned char>(ch)] = s;
  };
  set(".,:|~", Start::Single);
  set("([{", Start::Open);
  set(")]", Start::Close);
  set("}", Start::RBrace);
  set("+-", Start::Sign);
  set("%", Start::Percent);
  set("*/=", Start::Doubled);
  set("!<>", Start::Compare);
  return t;
}();

constexpr std::array<bool, 256> kNameChar = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = is_name_char(static_cast<char>(c));
  return t;
}();

// The kind of a one-character operator or bracket; Bad for `!` alone.
constexpr std::array<Tok, 256> kSingle = [] {
  std::array<Tok, 256> t{};
  t.fill(Tok::Bad);
  auto set = [&](char c, Tok k) { t[static_cast<unsigned char>(c)] = k; };
  set('+', Tok::Plus), set('-', Tok::Minus), set('*', Tok::Star), set('/', Tok::Slash);
  set('%', Tok::Percent), set('~', Tok::Tilde), set('<', Tok::Lt), set('>', Tok::Gt);
  set('=', Tok::Assign), set('.', Tok::Dot), set(',', Tok::Comma), set(':', Tok::Colon);
  set('|', Tok::Pipe), set('(', Tok::LParen), set(')', Tok::RParen), set('[', Tok::LBracket);
  set(']', Tok::RBracket), set('{', Tok::LBrace), set('}', Tok::RBrace);
  return t;
}();

// The kind of a two-character operator: `**`, `//`, `==` by their first character...
constexpr Tok doubled_kind(char c) {
  return c == '*' ? Tok::StarStar : c == '/' ? Tok::SlashSlash : Tok::Eq;
}
// ... and `!=`, `<=`, `>=` by theirs.
constexpr Tok compare_kind(char c) { return c == '!' ? Tok::Ne : c == '<' ? Tok::Le : Tok::Ge; }

// The keyword a name spells, if any. Names are told apart by length and first letter before
// any text is compared, so that most names (which are no keyword) cost two branches.
Word classify(const char* s, std::size_t n) {
  // Within each case `word` has the length `n`.
  const auto is = [s](std::string_view word) { return std::memcmp(s, word.data(), word.size()) == 0; };
  switch (n) {
    case 2:
      switch (s[0]) {
        case 'i': return s[1] == 'n' ? Word::In : s[1] == 's' ? Word::Is : s[1] == 'f' ? Word::If : Word::Other;
        case 'o': return s[1] == 'r' ? Word::Or : Word::Other;
        case 'd': return s[1] == 'o' ? Word::Do : Word::Other;
        default: return Word::Other;
      }
    case 3:
      switch (s[0]) {
        case 'a': return is("and") ? Word::And : Word::Other;
        case 'n': return is("not") ? Word::Not : Word::Other;
        case 'f': return is("for") ? Word::For : Word::Other;
        case 's': return is("set") ? Word::Set : Word::Other;
        case 'r': return is("raw") ? Word::Raw : Word::Other;
        default: return Word::Other;
      }
    case 4:
      switch (s[0]) {
        case 'e': return is("else") ? Word::Else : is("elif") ? Word::Elif : Word::Other;
        case 't': case 'T': return is(s[0] == 't' ? "true" : "True") ? Word::True : Word::Other;
        case 'n': case 'N': return is(s[0] == 'n' ? "none" : "None") ? Word::None : Word::Other;
        case 'w': return is("with") ? Word::With : Word::Other;
        default: return Word::Other;
      }
    case 5:
      switch (s[0]) {
        case 'f': case 'F': return is(s[0] == 'f' ? "false" : "False") ? Word::False : Word::Other;
        case 'e': return is("endif") ? Word::Endif : Word::Other;
        default: return Word::Other;
      }
    case 6:
      switch (s[0]) {
        case 'e': return is("endfor") ? Word::Endfor : is("endset") ? Word::Endset : Word::Other;
        case 'f': return is("filter") ? Word::Filter : Word::Other;
        default: return Word::Other;
      }
    case 7: return s[0] == 'e' && is("endwith") ? Word::Endwith : Word::Other;
    case 9:
      switch (s[0]) {
        case 'e': return is("endfilter") ? Word::Endfilter : Word::Other;
        case 'r': return is("recursive") ? Word::Recursive : Word::Other;
        default: return Word::Other;
      }
    case 10: return s[0] == 'a' && is("autoescape") ? Word::Autoescape : Word::Other;
    case 13: return s[0] == 'e' && is("endautoescape") ? Word::Endautoescape : Word::Other;
    default: return Word::Other;
  }
}

}  // namespace

Lexer::Lexer(std::string_view source) : src_(source) {
  if (!source.empty()) {
    const auto last = static_cast<unsigned char>(source.back());
    runs_end_inside_ = kStart[last] != Start::Space && !kNameChar[last];
  }
}

void Lexer::next(Token& t) {
  const char* const src = src_.data();
  const std::size_t size = src_.size();
  std::size_t pos = pos_;
  // Whitespace and the end of input; the class of the token's first byte is read once, here.
  Start start = Start::Space;
  if (runs_end_inside_) {
    if (pos < size) {
      start = kStart[static_cast<unsigned char>(src[pos])];
      while (start == Start::Space) start = kStart[static_cast<unsigned char>(src[++pos])];
    }
  } else {
    for (; pos < size; ++pos) {
      start = kStart[static_cast<unsigned char>(src[pos])];
      if (start != Start::Space) break;
    }
  }
  t.offset = static_cast<std::uint32_t>(pos);
  t.word = Word::Other;
  t.strip_after = false;
  if (pos >= size) [[unlikely]] {
    pos_ = pos;
    t.kind = Tok::Eof;
    t.size = 0;
    return;
  }
  const char* const at = src + pos;
  const std::size_t left = size - pos;  // bytes from the token's start, at least 1
  const char c = at[0];
  // The token's kind and length; a Bad token is one character the lexer does not pass.
  Tok kind = Tok::Bad;
  std::size_t n = 1;
  switch (start) {
    case Start::Other:
    case Start::Space: break;
    case Start::Name:
      if (runs_end_inside_) {
        while (kNameChar[static_cast<unsigned char>(at[n])]) ++n;
      } else {
        while (n < left && kNameChar[static_cast<unsigned char>(at[n])]) ++n;
      }
      kind = Tok::Name;
      t.word = classify(at, n);
      break;
    case Start::Digit: {
      const std::string_view rest(at, left);
      if (std::size_t based = based_integer_length(rest)) {
        kind = Tok::Int;
        n = based;
        break;
      }
      // Digits, a fraction, an exponent; '_' only between two digits of one part.
      n = digits_end(rest, 0, is_digit);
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
      kind = is_float ? Tok::Float : Tok::Int;
      break;
    }
    case Start::Quote: {
      std::size_t end = 1;
      while (end < left && at[end] != c) end += at[end] == '\\' ? 2 : 1;
      if (end < left) {
        kind = Tok::String;
        n = end + 1;
      }
      break;
    }
    case Start::Single: kind = kSingle[static_cast<unsigned char>(c)]; break;
    case Start::Open:
      kind = kSingle[static_cast<unsigned char>(c)];
      ++brackets_;
      break;
    case Start::Close:
      kind = kSingle[static_cast<unsigned char>(c)];
      if (brackets_ > 0) --brackets_;
      break;
    case Start::RBrace:
      if (brackets_ == 0 && left >= 2 && at[1] == '}') {
        kind = Tok::VarEnd;
        n = 2;
        break;
      }
      kind = Tok::RBrace;
      if (brackets_ > 0) --brackets_;
      break;
    case Start::Sign:
      // Whitespace control before an end marker: `-}}`, `+%}`.
      if (brackets_ == 0 && left >= 3 && at[2] == '}' && (at[1] == '}' || at[1] == '%')) {
        t.strip_after = c == '-';
        kind = at[1] == '}' ? Tok::VarEnd : Tok::BlockEnd;
        n = 3;
        break;
      }
      kind = c == '-' ? Tok::Minus : Tok::Plus;
      break;
    case Start::Percent:
      if (brackets_ == 0 && left >= 2 && at[1] == '}') {
        kind = Tok::BlockEnd;
        n = 2;
        break;
      }
      kind = Tok::Percent;
      break;
    case Start::Doubled:
      if (left >= 2 && at[1] == c) {
        kind = doubled_kind(c);
        n = 2;
        break;
      }
      kind = kSingle[static_cast<unsigned char>(c)];
      break;
    case Start::Compare:
      if (left >= 2 && at[1] == '=') {
        kind = compare_kind(c);
        n = 2;
        break;
      }
      kind = kSingle[static_cast<unsigned char>(c)];
      break;
  }
  t.kind = kind;
  t.size = static_cast<std::uint32_t>(n);
  pos_ = kind != Tok::Bad ? pos + n : pos;
}

std::string_view spelling(Tok kind) {
  switch (kind) {
    case Tok::Plus: return "+";
    case Tok::Minus: return "-";
    case Tok::Star: return "*";
    case Tok::Slash: return "/";
    case Tok::SlashSlash: return "//";
    case Tok::Percent: return "%";
    case Tok::StarStar: return "**";
    case Tok::Tilde: return "~";
    case Tok::Eq: return "==";
    case Tok::Ne: return "!=";
    case Tok::Lt: return "<";
    case Tok::Le: return "<=";
    case Tok::Gt: return ">";
    case Tok::Ge: return ">=";
    case Tok::Assign: return "=";
    case Tok::Dot: return ".";
    case Tok::Comma: return ",";
    case Tok::Colon: return ":";
    case Tok::Pipe: return "|";
    case Tok::LParen: return "(";
    case Tok::RParen: return ")";
    case Tok::LBracket: return "[";
    case Tok::RBracket: return "]";
    case Tok::LBrace: return "{";
    case Tok::RBrace: return "}";
    default: return "";
  }
}

}  // namespace jinja
