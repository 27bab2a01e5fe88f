// How values print: plain text for output, a Python-like form inside containers.
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "limits.hpp"
#include "value.hpp"

namespace jinja {

namespace {

void append_uint(std::string& out, std::uint64_t u) {
  // Digits from the last: the numbers printed most (loop positions, counts) are short, and this
  // costs a few instructions a digit.
  char buf[20];
  char* first = buf + sizeof buf;
  do {
    *--first = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  // (By pointer and length: append(first, last) would build a temporary string.)
  out.append(first, static_cast<std::size_t>(buf + sizeof buf - first));
}

void append_int(std::string& out, std::int64_t i) {
  if (i < 0) out.push_back('-');
  // The magnitude, also of the most negative value.
  append_uint(out, i < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i));
}

// Whether repr writes a byte as it is: anything but the quote, the backslash and the ASCII
// control characters (bytes of multi-byte characters included).
bool repr_as_is(unsigned char c, unsigned char quote) {
  return c >= 0x20 && c != 0x7F && c != '\\' && c != quote;
}

void append_escaped(std::string& out, unsigned char c) {
  switch (c) {
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default:
      if (c < 0x20 || c == 0x7F) {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      } else {  // the quote
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      }
  }
}

void append_quoted(std::string& out, std::string_view s) {
  // Python's choice of quote: single unless the text holds one and no double quote.
  const char quote = (s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos)
                         ? '"'
                         : '\'';
  out.push_back(quote);
  // Runs of bytes written as they are go out in one piece: a long text costs a scan and a copy,
  // not a growth check per byte.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (repr_as_is(c, static_cast<unsigned char>(quote))) continue;
    out.append(s.data() + run, i - run);
    append_escaped(out, c);
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back(quote);
}

}  // namespace

void append_float(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
    return;
  }
  // Shortest round-trip digits, then written positionally (never with an exponent), and
  // integral values keep a ".0" so that they read as floats.
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr);
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int point = exponent + 1;
  int n = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
}

bool PrintLimit::tell_meter(const std::string& out) {
  const std::size_t bytes = out.size() - std::min(metered_, out.size());
  metered_ = out.size();
  if (meter_ && bytes > 0 && !meter_(bytes)) stopped_ = true;
  return !stopped_;
}

bool PrintLimit::keep_going(const std::string& out) {
  if (stopped_) return false;
  if (out.size() > stop_after_) {
    stopped_ = true;
    return false;
  }
  return out.size() - std::min(metered_, out.size()) < kMeterBytes || tell_meter(out);
}

bool PrintLimit::finish(const std::string& out) { return !stopped_ && tell_meter(out); }

void append_output(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::String: out += v.as_string(); return;
    case Value::Kind::Int: append_int(out, v.as_int()); return;  // loop.index and the like
    default: {
      PrintLimit limit;
      append_output(out, v, limit);
    }
  }
}

void append_repr(std::string& out, const Value& v) {
  PrintLimit limit;
  append_repr(out, v, limit);
}

void append_output(std::string& out, const Value& v, PrintLimit& limit) {
  switch (v.kind()) {
    case Value::Kind::Undefined: return;
    case Value::Kind::String: out += v.as_string(); return;
    default: append_repr(out, v, limit);
  }
}

void append_repr(std::string& out, const Value& v, PrintLimit& limit) {
  switch (v.kind()) {
    case Value::Kind::Undefined: out += "undefined"; return;
    case Value::Kind::None: out += "None"; return;
    case Value::Kind::Bool: out += v.as_bool() ? "True" : "False"; return;
    case Value::Kind::Int: append_int(out, v.as_int()); return;
    case Value::Kind::UInt: append_uint(out, v.as_uint()); return;
    case Value::Kind::Float: append_float(out, v.as_float()); return;
    case Value::Kind::String: append_quoted(out, v.as_string()); return;
    case Value::Kind::Seq: {
      bool tuple = ValueAccess::is_tuple(v);
      out.push_back(tuple ? '(' : '[');
      bool first = true;
      for (const Value& item : v.as_seq()) {
        if (!limit.keep_going(out)) return;
        if (!first) out += ", ";
        first = false;
        append_repr(out, item, limit);
      }
      if (tuple && v.as_seq().size() == 1) out.push_back(',');
      out.push_back(tuple ? ')' : ']');
      return;
    }
    case Value::Kind::Map: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : v.as_map()) {
        if (!limit.keep_going(out)) return;
        if (!first) out += ", ";
        first = false;
        append_repr(out, key, limit);
        out += ": ";
        append_repr(out, item, limit);
      }
      out.push_back('}');
      return;
    }
    case Value::Kind::Object: as_object(v)->print(out, limit); return;
  }
}

std::string repr(const Value& v) {
  std::string out;
  append_repr(out, v);
  return out;
}

std::string to_output_string(const Value& value) {
  std::string out;
  append_output(out, value);
  return out;
}

}  // namespace jinja
