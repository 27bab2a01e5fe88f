// Splits the inside of a tag into tokens; the parser asks for one at a time.
#pragma once

#include <cstdint>
#include <string_view>

namespace jinja {

// What a token is. Each operator and bracket has a kind of its own, so that the parser
// matches them without reading their text.
enum class Tok : std::uint8_t {
  Name, String, Int, Float,
  Plus, Minus, Star, Slash, SlashSlash, Percent, StarStar, Tilde,  // + - * / // % ** ~
  Eq, Ne, Lt, Le, Gt, Ge, Assign,                                  // == != < <= > >= =
  Dot, Comma, Colon, Pipe,                                         // . , : |
  LParen, RParen, LBracket, RBracket, LBrace, RBrace,              // ( ) [ ] { }
  VarEnd,    // }} (with its whitespace control)
  BlockEnd,  // %}
  Eof,
  Bad,       // a character no token starts with
};

// The names the parser gives a meaning to, recognised once by the lexer; every other name
// is Word::Other. A keyword is still a Name token: where any name may stand (`x.if`), it is
// one.
enum class Word : std::uint8_t {
  Other,
  And, Or, Not, In, Is, If, Else, Elif, True, False, None, Recursive,
  For, Set, With, Filter, Autoescape, Do, Raw,
  Endif, Endfor, Endset, Endwith, Endfilter, Endautoescape,
};

// A token is where it starts and how long it is: its text, needed for a few kinds only,
// is read from the source where the parser needs it.
struct Token {
  Tok kind = Tok::Eof;
  Word word = Word::Other;   // for a Name
  bool strip_after = false;  // an end marker written -}} / -%}
  std::uint32_t offset = 0;
  std::uint32_t size = 0;    // for strings: with quotes; for ends: the whole marker

  bool is(Word w) const { return word == w; }
};

class Lexer {
 public:
  explicit Lexer(std::string_view source);

  std::size_t pos() const { return pos_; }
  void set_pos(std::size_t pos) { pos_ = pos; }
  // Reads the next token inside a tag into `t`. Brackets are balanced so that `}}` inside
  // a map literal does not end a `{{ }}` tag.
  void next(Token& t);
  void reset_brackets() { brackets_ = 0; }

 private:
  std::string_view src_;
  std::size_t pos_ = 0;
  int brackets_ = 0;
  // The source's last byte is neither whitespace nor part of a name, so a run of either
  // stops before the end and is read without checking for it.
  bool runs_end_inside_ = false;
};

// How an operator or bracket is written, for error messages ("expected `)`").
std::string_view spelling(Tok kind);

}  // namespace jinja
