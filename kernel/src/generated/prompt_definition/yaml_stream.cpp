#include "generated/prompt_definition/yaml_stream.hpp"

#include <libfyaml.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace quorlen::core::generated::prompt_definition {
namespace {

// A document is first collected flat, in event order, and only then turned into the node
// tree. Aliases stay references until that last step, so an anchor costs nothing unless it
// is used, every replay is priced before anything is copied, and the copy is taken from the
// finished node instead of being rebuilt.
struct Flat {
  enum class Kind : std::uint8_t { Scalar, Sequence, Mapping, Alias };
  Kind kind = Kind::Scalar;
  bool plain = false;
  bool aliased = false;  // some alias replays this node: remember where it was built
  bool closed = false;   // an alias met inside its own target would recurse for ever
  std::string text;
  std::string tag;
  Mark mark;
  Mark end;
  std::size_t children = 0;  // direct children; a mapping's alternate key, value
  std::size_t next = 0;      // next sibling, 0 for none (index 0 is always a root)
  std::size_t target = 0;    // Alias: the anchored node
  // Of the subtree as it will be built, aliases expanded.
  std::size_t nodes = 1;
  std::size_t bytes = 0;
  std::size_t height = 0;  // nested collections: 0 for a scalar, 1 for [a]
};

struct Open {
  std::size_t index;
  std::size_t last_child = 0;
  bool has_child = false;
};

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Character tests as plain loops: string_view's find_first_of and contains look each
// character up with memchr, which costs more than the short texts they scan here.
constexpr bool blank_or_break(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

constexpr bool holds_either(std::string_view s, char a, char b) {
  for (const char c : s) {
    if (c == a || c == b) return true;
  }
  return false;
}

constexpr std::size_t leading_spaces(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && s[n] == ' ') ++n;
  return n;
}

std::uint32_t clamp(std::size_t v) {
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

Mark make_mark(std::size_t line, std::size_t column, std::size_t offset) {
  return Mark{clamp(line + 1), clamp(column + 1), clamp(offset)};
}

Mark make_mark(const fy_mark& m) {
  return make_mark(static_cast<std::size_t>(std::max(m.line, 0)),
                   static_cast<std::size_t>(std::max(m.column, 0)), m.input_pos);
}

// Line and column of a byte offset, counted as the parser counts them: CR, LF and CRLF end a
// line, a column is a character, and a leading byte-order mark takes no column. Only failures
// need this, so a walk from the start is cheap enough.
Mark mark_at(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  const std::size_t from = text.starts_with(kBom) && offset >= kBom.size() ? kBom.size() : 0;
  std::size_t line = 0;
  std::size_t column = 0;
  for (std::size_t i = from; i < offset; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || (c == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) {
      ++line;
      column = 0;
    } else if ((c & 0xC0) != 0x80 && c != '\r') {
      ++column;
    }
  }
  return make_mark(line, column, offset);
}

std::string hex(unsigned value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return out;
}

// YAML text is UTF-8 made of printable characters (tab and line breaks included). libfyaml
// does not insist: it ends the text at a NUL byte and drops undecodable bytes, either of
// which would lose data without a word, so the text is checked before it is parsed.
std::expected<void, YamlError> check_characters(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  auto fail = [&](std::string message, std::size_t at) {
    return std::unexpected(YamlError{std::move(message), mark_at(text, at)});
  };
  std::size_t i = 0;
  while (i < size) {
#if defined(__SSE2__)
    // Sixteen at a time where the instructions are there (every x86-64): printable ASCII
    // compares, as signed bytes, above 0x1F and below 0x7F; bytes from 0x80 are negative.
    while (size - i >= 16) {
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
      const __m128i printable = _mm_and_si128(_mm_cmpgt_epi8(chunk, _mm_set1_epi8(0x1F)),
                                              _mm_cmplt_epi8(chunk, _mm_set1_epi8(0x7F)));
      const __m128i allowed = _mm_or_si128(printable, _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\n')));
      if (_mm_movemask_epi8(allowed) != 0xFFFF) break;
      i += 16;
    }
#endif
    // Eight ASCII characters at a time while they are printable (0x20 to 0x7E) or line
    // feeds. Each test leaves its answer in the high bit of every byte, exactly: the low
    // seven bits are added on their own, so no carry crosses into the next byte.
    while (size - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes + i, 8);
      constexpr std::uint64_t kOnes = 0x0101010101010101;
      constexpr std::uint64_t kLows = kOnes * 0x7F;
      const std::uint64_t high_or_from_space = ((word & kLows) + kOnes * (0x80 - 0x20)) | word;
      const std::uint64_t high_or_from_del = ((word & kLows) + kOnes * (0x80 - 0x7F)) | word;
      const std::uint64_t feed = word ^ (kOnes * '\n');
      const std::uint64_t not_feed = ((feed & kLows) + kLows) | feed;
      const std::uint64_t allowed = (high_or_from_space | ~not_feed) & ~high_or_from_del;
      if ((allowed & ~kLows) != ~kLows) break;
      i += 8;
    }
    if (i >= size) break;
    const unsigned char lead = bytes[i];
    if (lead >= 0x20 && lead < 0x7F) {
      ++i;
      continue;
    }
    if (lead < 0x80) {
      if (lead == '\t' || lead == '\n' || lead == '\r') {
        ++i;
        continue;
      }
      return fail("control characters are not allowed (#x" + hex(lead) + ")", i);
    }
    const std::size_t width = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (width == 0 || lead > 0xF4) {
      return fail("invalid leading UTF-8 octet (#x" + hex(lead) + ")", i);
    }
    if (size - i < width) return fail("incomplete UTF-8 octet sequence", i);
    char32_t code = lead & (0x7F >> width);
    for (std::size_t k = 1; k < width; ++k) {
      const unsigned char trail = bytes[i + k];
      if ((trail & 0xC0) != 0x80) {
        return fail("invalid trailing UTF-8 octet (#x" + hex(trail) + ")", i + k);
      }
      code = (code << 6) | (trail & 0x3F);
    }
    static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[width]) return fail("invalid length of a UTF-8 sequence", i);
    if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
      return fail("invalid Unicode character (#x" + hex(code) + ")", i);
    }
    const bool printable = code == 0x85 || (code >= 0xA0 && code <= 0xD7FF) ||
                           (code >= 0xE000 && code <= 0xFFFD) || code >= 0x10000;
    if (!printable) return fail("control characters are not allowed (#x" + hex(code) + ")", i);
    i += width;
  }
  return {};
}

// libfyaml 0.7.12 frees its record of a key twice, and then reads and writes freed memory,
// when a `:` that ends a key inside an explicit (`?`) key is followed by white space holding
// a tab and then one of `? : | >` or a `-` entry. It refuses that text anyway ("cannot use tab
// for indentation of block entry"), so the text is refused here before the parser sees it.
// Without a `?` indicator before it the `:` cannot be inside an explicit key; quoted text and
// comments are not told apart, which only costs a refusal of text that is invalid anyway or
// exceedingly rare (an explicit key elsewhere and `key:<tab>|`).
std::expected<void, YamlError> check_explicit_key_tabs(std::string_view text) {
  auto blank_or_end = [&](std::size_t at) {
    return at >= text.size() || blank_or_break(text[at]);
  };
  std::size_t question = text.find('?');
  while (question != std::string_view::npos && !blank_or_end(question + 1)) {
    question = text.find('?', question + 1);
  }
  if (question == std::string_view::npos) return {};
  for (std::size_t colon = text.find(':', question); colon != std::string_view::npos;
       colon = text.find(':', colon + 1)) {
    std::size_t at = colon + 1;
    std::size_t tab = std::string_view::npos;
    for (; at < text.size() && (text[at] == ' ' || text[at] == '\t'); ++at) {
      if (text[at] == '\t' && tab == std::string_view::npos) tab = at;
    }
    if (tab == std::string_view::npos || at >= text.size()) continue;
    const char next = text[at];
    if (std::string_view("?:|>").contains(next) || (next == '-' && blank_or_end(at + 1))) {
      return std::unexpected(
          YamlError{"cannot use tab for indentation of block entry", mark_at(text, tab)});
    }
  }
  return {};
}

std::string_view token_text(fy_token* token) {
  if (token == nullptr) return {};
  std::size_t length = 0;
  const char* text = fy_token_get_text(token, &length);
  return text ? std::string_view(text, length) : std::string_view();
}

// A scalar's value as libfyaml composes it, read chunk by chunk into `out`. Not through
// fy_token_get_text: 0.7.12 loses the buffer it caches on the token for some folded block
// scalars (a document-level `>` after `...`, for one), a leak on every such input.
void composed_text(fy_token* token, std::string& out) {
  out.clear();
  fy_token_iter* iter = fy_token_iter_create(token);
  if (iter == nullptr) return;
  const fy_iter_chunk* chunk = nullptr;
  int error = 0;
  while ((chunk = fy_token_iter_chunk_next(iter, chunk, &error)) != nullptr) {
    out.append(chunk->str, chunk->len);
  }
  fy_token_iter_destroy(iter);
}

// The value of a single-quoted scalar from its source between the quotes: `''` is a quote,
// and lines fold as in any flow scalar (white space around a line break goes; one break
// becomes a space, n + 1 breaks become n newlines).
void unquote_single(std::string_view source, std::string& out) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  auto line_end = [&](std::size_t from) {
    const std::size_t at = source.find_first_of("\r\n", from);
    return at == std::string_view::npos ? source.size() : at;
  };
  auto next_line = [&](std::size_t end) {
    if (end < source.size() && source[end] == '\r' && end + 1 < source.size() &&
        source[end + 1] == '\n') {
      return end + 2;
    }
    return end + 1;
  };
  auto append = [&](std::string_view part) {
    for (std::size_t i = 0; i < part.size(); ++i) {
      out += part[i];
      if (part[i] == '\'' && i + 1 < part.size() && part[i + 1] == '\'') ++i;
    }
  };
  auto trim_end = [&](std::string_view s) {
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
  };
  auto trim_start = [&](std::string_view s) {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    return s;
  };
  out.clear();
  std::size_t end = line_end(0);
  if (end == source.size()) {
    append(source);
    return;
  }
  append(trim_end(source.substr(0, end)));
  std::size_t start = next_line(end);
  std::size_t empty_lines = 0;
  for (;;) {
    end = line_end(start);
    const bool last = end == source.size();
    std::string_view line = trim_start(source.substr(start, end - start));
    if (!last && line.empty()) {
      ++empty_lines;
    } else {
      if (!last) line = trim_end(line);
      if (empty_lines == 0) {
        out += ' ';
      } else {
        out.append(empty_lines, '\n');
      }
      empty_lines = 0;
      append(line);
    }
    if (last) return;
    start = next_line(end);
  }
}

// A literal block scalar (`|`, `|-`, `|+`) from its source: the lines after the header,
// less the indentation of the first line that holds text, joined by newlines and chomped as
// the header says. `header` is the offset of the `|`, the source runs from the start of the
// line after the header to `end`, where the next node's indentation may begin. Only the plain
// shape is handled here; for an explicit indentation, tabs, CR line breaks, lines of
// spaces that could be read two ways, or no text at all, it returns false and leaves the
// scalar to libfyaml.
bool literal_from_source(std::string_view text, std::size_t header, std::size_t start,
                         std::size_t end, std::string& out) {
  if (header >= start || start > end || end > text.size() || text[header] != '|') return false;
  // The header: `|`, an optional chomping indicator, then blanks and a comment at most.
  std::size_t at = header + 1;
  const char chomp = at < start && (text[at] == '-' || text[at] == '+') ? text[at++] : ' ';
  const std::size_t indicators_end = at;
  while (at < start && (text[at] == ' ' || text[at] == '\t')) ++at;
  if (at < start && text[at] == '#') {
    if (at == indicators_end) return false;
    at = text.find('\n', at);
  }
  if (at != start - 1 || text[at] != '\n') return false;

  const std::string_view body = text.substr(start, end - start);
  if (body.find('\t') != std::string_view::npos || body.find('\r') != std::string_view::npos) {
    return false;
  }
  const auto only_spaces = [](std::string_view line) {
    return leading_spaces(line) == line.size();
  };
  // The indentation of the first line with text; the empty lines before it may not be longer.
  std::size_t indent = 0;
  for (std::size_t pos = 0, eol; (eol = body.find('\n', pos)) != std::string_view::npos;
       pos = eol + 1) {
    const std::string_view line = body.substr(pos, eol - pos);
    if (!only_spaces(line)) {
      indent = leading_spaces(line);
      break;
    }
  }
  if (indent == 0) return false;

  out.clear();
  std::size_t breaks = 0;  // line breaks not yet written: of empty lines, of the last text line
  bool has_text = false;
  std::size_t pos = 0;
  for (std::size_t eol; (eol = body.find('\n', pos)) != std::string_view::npos; pos = eol + 1) {
    const std::string_view line = body.substr(pos, eol - pos);
    if (only_spaces(line)) {
      if (line.size() > indent) return false;  // text of spaces, or a longer leading empty line
      ++breaks;
      continue;
    }
    if (line.size() <= indent || !only_spaces(line.substr(0, indent))) return false;
    out.append(has_text ? breaks + 1 : breaks, '\n');
    out.append(line.substr(indent));
    breaks = 0;
    has_text = true;
  }
  // What follows the last line break can only be the indentation of the next node. At the
  // end of the text it is a last line without a break, and libfyaml's to read.
  const std::string_view rest = body.substr(pos);
  if (!has_text || !only_spaces(rest) || rest.size() >= indent ||
      (!rest.empty() && end == text.size())) {
    return false;
  }
  if (chomp == ' ') out += '\n';
  if (chomp == '+') out.append(breaks + 1, '\n');
  return true;
}

// What the locator and the builder read of one event, each asked of libfyaml once.
struct EventParts {
  fy_event_type type;
  const fy_mark* start;  // of the event's token: a scalar's content, an alias's name
  const fy_mark* end;
  fy_token* anchor = nullptr;
  fy_token* tag = nullptr;
  fy_scalar_style style = FYSS_ANY;  // scalars only
};

// The marks are those of the event's own token, read from it directly: the library's
// fy_event_start_mark and fy_event_end_mark do the same behind one more call each.
EventParts parts_of(fy_event* e) {
  EventParts parts{e->type, nullptr, nullptr};
  fy_token* token = nullptr;
  switch (e->type) {
    case FYET_SCALAR:
      token = e->scalar.value;
      parts.anchor = e->scalar.anchor;
      parts.tag = e->scalar.tag;
      parts.style = fy_token_scalar_style(token);
      break;
    case FYET_SEQUENCE_START:
      token = e->sequence_start.sequence_start;
      parts.anchor = e->sequence_start.anchor;
      parts.tag = e->sequence_start.tag;
      break;
    case FYET_MAPPING_START:
      token = e->mapping_start.mapping_start;
      parts.anchor = e->mapping_start.anchor;
      parts.tag = e->mapping_start.tag;
      break;
    case FYET_SEQUENCE_END:
      token = e->sequence_end.sequence_end;
      break;
    case FYET_MAPPING_END:
      token = e->mapping_end.mapping_end;
      break;
    case FYET_ALIAS:
      token = e->alias.anchor;
      break;
    case FYET_DOCUMENT_START:
      token = e->document_start.document_start;
      break;
    default:
      return parts;  // nothing reads them
  }
  if (token != nullptr) {
    parts.start = fy_token_start_mark(token);
    parts.end = fy_token_end_mark(token);
  }
  return parts;
}

// A scalar's value. libfyaml composes it on request (folding lines, resolving escapes and
// indentation), which costs more than finding the scalar did. A plain scalar on one line, a
// double-quoted one on one line without escapes, and a literal block scalar of the usual
// shape are taken from the text directly, and most scalars of a definition are like that.
// Single-quoted scalars are always resolved here: libfyaml 0.7.12 loses a block of memory
// composing one that holds several `''` in a row. `block_header` is the offset of a block
// scalar's `|` or `>`, when it was found.
void scalar_text(fy_token* value, const EventParts& parts, std::string_view text,
                 std::size_t block_header, std::string& out) {
  const fy_mark* start = parts.start;
  const fy_mark* end = parts.end;
  const bool marked = start != nullptr && end != nullptr && start->input_pos <= end->input_pos &&
                      end->input_pos <= text.size();
  if (marked) {
    const std::string_view source =
        text.substr(start->input_pos, end->input_pos - start->input_pos);
    const bool one_line = start->line == end->line;
    switch (parts.style) {
      case FYSS_PLAIN:
        if (one_line) return void(out.assign(source));
        break;
      case FYSS_SINGLE_QUOTED:
        return unquote_single(source, out);
      case FYSS_DOUBLE_QUOTED:
        if (one_line && !holds_either(source, '\\', '"')) return void(out.assign(source));
        break;
      case FYSS_LITERAL:
        if (literal_from_source(text, block_header, start->input_pos, end->input_pos, out)) {
          return;
        }
        break;
      default:
        break;
    }
  }
  composed_text(value, out);
}

// One libfyaml parser over the text, with its diagnostics collected instead of printed.
class EventParser {
 public:
  explicit EventParser(std::string_view text) {
    // Filled in here rather than by fy_diag_cfg_default, which asks the terminal whether
    // stderr is one (a system call on every read) only to choose colours nobody sees.
    fy_diag_cfg diag_cfg{};
    diag_cfg.fp = nullptr;
    diag_cfg.output_fn = [](fy_diag*, void*, const char*, std::size_t) {};
    diag_cfg.level = FYET_ERROR;
    diag_cfg.module_mask = (1U << FYEM_MAX) - 1;
    diag_cfg.show_type = true;
    diag_cfg.source_width = 50;
    diag_cfg.position_width = 10;
    diag_cfg.type_width = 5;
    diag_cfg.module_width = 6;
    diag_ = fy_diag_create(&diag_cfg);
    if (diag_ == nullptr) return;
    fy_diag_set_collect_errors(diag_, true);
    // Duplicate keys are the record reader's to judge ("duplicate field" in a record,
    // later-entry-wins in the name-keyed maps). Aliases arrive as events and are replayed
    // by the builder below under its bounds; the event parser itself never expands them.
    const fy_parse_cfg cfg{
        .search_path = nullptr,
        .flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_COLLECT_DIAG |
                                                 FYPCF_DEFAULT_VERSION_AUTO | FYPCF_JSON_NONE |
                                                 FYPCF_ALLOW_DUPLICATE_KEYS),
        .userdata = nullptr,
        .diag = diag_,
    };
    parser_ = fy_parser_create(&cfg);
    // An empty string_view may carry no data pointer at all.
    const char* input = text.data() ? text.data() : "";
    if (parser_ != nullptr && fy_parser_set_string(parser_, input, text.size()) != 0) {
      fy_parser_destroy(parser_);
      parser_ = nullptr;
    }
  }
  ~EventParser() {
    if (parser_ != nullptr) fy_parser_destroy(parser_);
    if (diag_ != nullptr) fy_diag_destroy(diag_);
  }
  EventParser(const EventParser&) = delete;
  EventParser& operator=(const EventParser&) = delete;

  bool ok() const { return parser_ != nullptr; }
  // The next event, or null at the end of the stream or on an error (see failed()).
  fy_event* next() { return fy_parser_parse(parser_); }
  void release(fy_event* event) { fy_parser_event_free(parser_, event); }
  bool failed() const { return fy_parser_get_stream_error(parser_); }

  // The first error libfyaml reported, placed by the offending token when it names one.
  YamlError error(std::string_view text) const {
    void* iterator = nullptr;
    while (const fy_diag_error* e = fy_diag_errors_iterate(diag_, &iterator)) {
      if (e->type != FYET_ERROR) continue;
      std::string message = e->msg && *e->msg ? e->msg : "invalid YAML";
      const fy_mark* at = e->fyt ? fy_token_start_mark(e->fyt) : nullptr;
      if (at != nullptr) return {std::move(message), mark_at(text, at->input_pos)};
      if (e->line > 0) {
        return {std::move(message),
                Mark{clamp(static_cast<std::size_t>(e->line)),
                     clamp(static_cast<std::size_t>(std::max(e->column, 1))), 0}};
      }
      return {std::move(message), {}};
    }
    return {"invalid YAML", {}};
  }

 private:
  fy_diag* diag_ = nullptr;
  fy_parser* parser_ = nullptr;
};

struct EventGuard {
  EventParser& parser;
  fy_event* event;
  ~EventGuard() { parser.release(event); }
};

// Where a node starts and ends, in the text's own terms. A node starts at its properties
// (anchor, tag) when it has any, and otherwise at its first character: the `*` of an alias,
// the opening quote, the `|` or `>` of a block scalar. libfyaml places these tokens at their
// content instead, and gives an empty scalar no position at all; it then stands right after
// the indicator that introduced it (`key:`, `-`, `?`).
struct Span {
  Mark start;
  Mark end;
  std::size_t block_header = std::string_view::npos;  // a block scalar's `|` or `>`
};

class Locator {
 public:
  explicit Locator(std::string_view text) : text_(text) {
    if (text.starts_with(kBom)) last_.input_pos = kBom.size();  // it takes no column
  }

  Span operator()(const EventParts& e) {
    // Most nodes are collections and plain scalars without properties: they are where their
    // token is.
    const bool bare = e.anchor == nullptr && e.tag == nullptr && e.type != FYET_ALIAS &&
                      (e.type != FYET_SCALAR || e.style == FYSS_PLAIN);
    if (bare && e.start != nullptr && e.end != nullptr) {
      last_ = *e.end;
      return {make_mark(*e.start), make_mark(*e.end)};
    }
    std::size_t block_header = std::string_view::npos;
    std::optional<fy_mark> first;
    std::optional<fy_mark> last;
    auto cover = [&](const fy_mark* start, const fy_mark* end) {
      if (start != nullptr && (!first || start->input_pos < first->input_pos)) first = *start;
      if (end != nullptr && (!last || end->input_pos > last->input_pos)) last = *end;
    };
    const fy_mark* start = e.start;
    const fy_mark* end = e.end;
    if (start != nullptr && end != nullptr) {
      fy_mark from = *start;
      fy_mark to = *end;
      if (e.type == FYET_ALIAS) from = back_over(from, '*');
      if (e.type == FYET_SCALAR) {
        switch (e.style) {
          case FYSS_SINGLE_QUOTED:
            from = back_over(from, '\'');
            to = forward_over(to, '\'');
            break;
          case FYSS_DOUBLE_QUOTED:
            from = back_over(from, '"');
            to = forward_over(to, '"');
            break;
          case FYSS_LITERAL:
          case FYSS_FOLDED:
            from = block_indicator(from);
            if (from.input_pos < start->input_pos) block_header = from.input_pos;
            break;
          default:
            break;
        }
      }
      cover(&from, &to);
    } else {
      cover(start, end);
    }
    if (e.anchor != nullptr) {
      if (const fy_mark* at = fy_token_start_mark(e.anchor)) {
        const fy_mark from = back_over(*at, '&');
        cover(&from, fy_token_end_mark(e.anchor));
      }
    }
    if (e.tag != nullptr) cover(fy_token_start_mark(e.tag), fy_token_end_mark(e.tag));
    if (!first) {
      const Mark here = after_indicator();
      return {here, here, block_header};
    }
    if (!last) last = first;
    last_ = *last;
    return {make_mark(*first), make_mark(*last), block_header};
  }

 private:
  // The indicator right before a token's content, if it is there.
  fy_mark back_over(fy_mark m, char indicator) const {
    if (m.input_pos > 0 && m.input_pos <= text_.size() && m.column > 0 &&
        text_[m.input_pos - 1] == indicator) {
      --m.input_pos;
      --m.column;
    }
    return m;
  }

  fy_mark forward_over(fy_mark m, char indicator) const {
    if (m.input_pos < text_.size() && text_[m.input_pos] == indicator) {
      ++m.input_pos;
      ++m.column;
    }
    return m;
  }

  // The header of a block scalar lies between the previous node and the content, past
  // white space, indicators and comments.
  fy_mark block_indicator(const fy_mark& content) const {
    fy_mark at = last_;
    bool comment = false;
    while (at.input_pos < content.input_pos && at.input_pos < text_.size()) {
      const char c = text_[at.input_pos];
      if (!comment && (c == '|' || c == '>')) return at;
      if (c == '#' && (at.input_pos == 0 || blank_or_break(text_[at.input_pos - 1]))) {
        comment = true;
      }
      step(at);
      if (c == '\n' || c == '\r') comment = false;
    }
    return content;
  }

  // One character forward, counting lines as the parser does (CR, LF, CRLF).
  void step(fy_mark& at) const {
    const char c = text_[at.input_pos];
    ++at.input_pos;
    const bool crlf = c == '\r' && at.input_pos < text_.size() && text_[at.input_pos] == '\n';
    if ((c == '\n' || c == '\r') && !crlf) {
      ++at.line;
      at.column = 0;
    } else if (!crlf && (static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++at.column;
    }
  }

  // From the end of the previous node, over white space and one introducing indicator. Each
  // walk starts where the previous one ended, so together they read the text once.
  Mark after_indicator() {
    while (last_.input_pos < text_.size() &&
           blank_or_break(text_[last_.input_pos])) {
      step(last_);
    }
    if (last_.input_pos < text_.size() &&
        std::string_view(":-?").contains(text_[last_.input_pos])) {
      step(last_);
    }
    return make_mark(last_);
  }

  std::string_view text_;
  fy_mark last_{};  // where the previous node ended
};

class DocumentBuilder {
 public:
  DocumentBuilder(std::string_view text, std::size_t replay_byte_limit)
      : text_(text), replay_byte_limit_(replay_byte_limit) {
    // A definition holds a node for about every 20 bytes: reserve for that, so that the
    // nodes are not moved while they are collected, but never much ahead of the text.
    flat_.reserve(std::min<std::size_t>(text.size() / 16 + 8, 4096));
  }

  std::expected<void, YamlError> scalar(fy_event* e, const EventParts& parts, const Span& where) {
    const std::string_view tag = token_text(parts.tag);
    auto added = add(Flat::Kind::Scalar, where);
    if (!added) return std::unexpected(std::move(added.error()));
    const std::size_t index = *added;
    Flat& f = flat_[index];
    scalar_text(e->scalar.value, parts, text_, where.block_header, f.text);
    f.bytes = f.text.size();
    // The non-specific tag "!" asks for the scalar to be taken as a string.
    f.plain = parts.style == FYSS_PLAIN && tag != "!";
    if (tag != "!") f.tag = tag;
    anchor(parts.anchor, index);
    f.closed = true;
    complete(index);
    return {};
  }

  std::expected<void, YamlError> start(const EventParts& parts, const Span& where,
                                       Flat::Kind kind) {
    if (open_.size() >= kYamlMaxDepth) {
      return std::unexpected(YamlError{"recursion limit exceeded", where.start});
    }
    const std::string_view tag = token_text(parts.tag);
    auto added = add(kind, where);
    if (!added) return std::unexpected(std::move(added.error()));
    const std::size_t index = *added;
    Flat& f = flat_[index];
    f.height = 1;
    if (tag != "!") f.tag = tag;
    anchor(parts.anchor, index);
    open_.push_back(Open{index, 0, false});
    return {};
  }

  void finish(const Span& where) {
    const Open top = open_.back();
    open_.pop_back();
    flat_[top.index].end = where.end;
    flat_[top.index].closed = true;
    complete(top.index);
  }

  std::expected<void, YamlError> alias(fy_event* e, const Span& where) {
    const std::string_view name = token_text(e->alias.anchor);
    const auto found = anchors_.find(name);
    if (found == anchors_.end()) {
      return std::unexpected(
          YamlError{"unknown anchor `" + std::string(name) + "`", where.start});
    }
    const std::size_t target = found->second;
    const Flat& t = flat_[target];
    if (!t.closed || open_.size() + t.height > kYamlMaxDepth) {
      return std::unexpected(YamlError{"recursion limit exceeded", where.start});
    }
    const std::size_t nodes = t.nodes, bytes = t.bytes, height = t.height;
    replayed_nodes_ += nodes;
    replayed_bytes_ += bytes;
    if (replayed_nodes_ > kYamlMaxReplayedNodes || replayed_bytes_ > replay_byte_limit_) {
      return std::unexpected(YamlError{"repetition limit exceeded", where.start});
    }
    flat_[target].aliased = true;
    has_alias_ = true;
    auto added = add(Flat::Kind::Alias, where);  // may move `t`
    if (!added) return std::unexpected(std::move(added.error()));
    Flat& f = flat_[*added];
    f.target = target;
    f.nodes = nodes;
    f.bytes = bytes;
    f.height = height;
    complete(*added);
    return {};
  }

  // The finished document as a node tree; the builder is ready for the next document.
  Node take() {
    Node root;
    if (!flat_.empty()) {
      if (has_alias_) built_.assign(flat_.size(), nullptr);
      build(root, 0);
    }
    flat_.clear();
    open_.clear();
    anchors_.clear();
    built_.clear();
    has_alias_ = false;
    replayed_nodes_ = 0;
    replayed_bytes_ = 0;
    return root;
  }

 private:
  std::expected<std::size_t, YamlError> add(Flat::Kind kind, const Span& where) {
    const std::size_t index = flat_.size();
    if (index >= kYamlMaxNodes) {
      return std::unexpected(YamlError{
          "too many keys and values: a document may hold at most " + std::to_string(kYamlMaxNodes),
          where.start});
    }
    if (!open_.empty()) {
      Open& parent = open_.back();
      if (parent.has_child) flat_[parent.last_child].next = index;
      parent.last_child = index;
      parent.has_child = true;
      ++flat_[parent.index].children;
    }
    Flat& f = flat_.emplace_back();
    f.kind = kind;
    f.mark = where.start;
    f.end = where.end;
    return index;
  }

  // A later anchor of the same name takes over from there on.
  void anchor(fy_token* token, std::size_t index) {
    const std::string_view name = token_text(token);
    if (name.empty()) return;
    if (auto found = anchors_.find(name); found != anchors_.end()) {
      found->second = index;
    } else {
      anchors_.emplace(std::string(name), index);
    }
  }

  // Folds a finished subtree's expanded size into its parent.
  void complete(std::size_t index) {
    if (open_.empty()) return;
    Flat& parent = flat_[open_.back().index];
    const Flat& child = flat_[index];
    parent.nodes += child.nodes;
    parent.bytes += child.bytes;
    parent.height = std::max(parent.height, child.height + 1);
  }

  // Pre-order, as the events came, so an alias always finds its target already built.
  // Collections reserve their exact size first: the nodes built into them never move, and
  // an alias copies its target from where it was built. Depth is bounded by kYamlMaxDepth.
  void build(Node& out, std::size_t index) {
    Flat& f = flat_[index];
    out.mark = f.mark;
    out.end = f.end;
    switch (f.kind) {
      case Flat::Kind::Alias:
        // Inner nodes keep the position of their text; the replayed root sits at the alias.
        out = *built_[f.target];
        out.mark = f.mark;
        out.end = f.end;
        return;
      case Flat::Kind::Scalar:
        out.kind = Node::Kind::Scalar;
        out.text = std::move(f.text);
        out.tag = std::move(f.tag);
        out.plain = f.plain;
        break;
      case Flat::Kind::Sequence: {
        out.kind = Node::Kind::Sequence;
        out.tag = std::move(f.tag);
        out.items.reserve(f.children);
        std::size_t child = index + 1;
        for (std::size_t i = 0; i < f.children; ++i, child = flat_[child].next) {
          build(out.items.emplace_back(), child);
        }
        break;
      }
      case Flat::Kind::Mapping: {
        out.kind = Node::Kind::Mapping;
        out.tag = std::move(f.tag);
        out.entries.reserve(f.children / 2);
        std::size_t child = index + 1;
        for (std::size_t i = 0; i + 1 < f.children; i += 2) {
          auto& entry = out.entries.emplace_back();
          build(entry.first, child);
          child = flat_[child].next;
          build(entry.second, child);
          child = flat_[child].next;
        }
        break;
      }
    }
    if (f.aliased) built_[index] = &out;
  }

  std::string_view text_;
  std::vector<Flat> flat_;
  std::vector<Open> open_;
  // Looked up by the alias event's own text, without a copy.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> anchors_;
  std::vector<const Node*> built_;
  bool has_alias_ = false;
  std::size_t replayed_nodes_ = 0;
  std::size_t replayed_bytes_ = 0;
  std::size_t replay_byte_limit_;
};

}  // namespace

std::expected<std::vector<Node>, YamlError> parse_yaml_stream(std::string_view text,
                                                              std::size_t max_documents) {
  if (auto checked = check_characters(text); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (auto checked = check_explicit_key_tabs(text); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  EventParser parser(text);
  if (!parser.ok()) return std::unexpected(YamlError{"out of memory while reading YAML", {}});
  Locator locate(text);
  DocumentBuilder builder(text, std::max(text.size(), kYamlMinReplayBytes));
  std::vector<Node> documents;
  for (;;) {
    fy_event* event = parser.next();
    if (event == nullptr) {
      if (parser.failed()) return std::unexpected(parser.error(text));
      return documents;
    }
    EventGuard guard{parser, event};
    const EventParts parts = parts_of(event);
    std::expected<void, YamlError> step;
    switch (event->type) {
      case FYET_DOCUMENT_START:
        if (documents.size() >= max_documents) {
          return std::unexpected(YamlError{std::string(kYamlTooManyDocuments), {}});
        }
        (void)locate(parts);
        break;
      case FYET_DOCUMENT_END:
        documents.push_back(builder.take());
        break;
      case FYET_SCALAR:
        step = builder.scalar(event, parts, locate(parts));
        break;
      case FYET_ALIAS:
        step = builder.alias(event, locate(parts));
        break;
      case FYET_SEQUENCE_START:
        step = builder.start(parts, locate(parts), Flat::Kind::Sequence);
        break;
      case FYET_MAPPING_START:
        step = builder.start(parts, locate(parts), Flat::Kind::Mapping);
        break;
      case FYET_SEQUENCE_END:
      case FYET_MAPPING_END:
        builder.finish(locate(parts));
        break;
      case FYET_STREAM_END:
        return documents;
      default:
        break;
    }
    if (!step) return std::unexpected(std::move(step.error()));
  }
}

}  // namespace quorlen::core::generated::prompt_definition
