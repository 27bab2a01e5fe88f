// printf-style formatting for the `format` filter and Python's str.format mini-language.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include "builtins/support.hpp"
#include "objects.hpp"
#include "utf8.hpp"

namespace jinja::builtins {

namespace {

// A 128-bit integer holds every Int and UInt value, and negating the smallest Int does not
// overflow.
__extension__ typedef __int128 Int128;

std::unexpected<Error> bad(std::string detail) {
  return fail(ErrorKind::InvalidOperation, std::move(detail));
}

// Bools count as 0 or 1. Floats and every other kind return false and leave `out` unset.
bool integral(const Value& v, Int128& out) {
  switch (v.kind()) {
    case Value::Kind::Bool: out = v.as_bool() ? 1 : 0; return true;
    case Value::Kind::Int: out = v.as_int(); return true;
    case Value::Kind::UInt: out = v.as_uint(); return true;
    default: return false;
  }
}

// Digits are collected least significant first and then reversed; the do-while yields "0" for
// zero. For example, 255 in base 16 gives "ff". Bases above 16 would index past the tables.
std::string digits_of(Int128 magnitude, int base, bool upper) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  std::string out;
  do {
    int d = static_cast<int>(magnitude % base);
    out.push_back(upper ? kUpper[d] : kLower[d]);
    magnitude /= base;
  } while (magnitude != 0);
  return {out.rbegin(), out.rend()};
}

// A C printf conversion of one double.
std::string c_format(double d, char conv, int precision, bool alt) {
  // Builds a format such as "%#.*e". The first snprintf only measures the length, and the second
  // writes into the string.
  char spec[16];
  std::snprintf(spec, sizeof spec, "%%%s.*%c", alt ? "#" : "", conv);
  int n = std::snprintf(nullptr, 0, spec, precision, d);
  std::string out(static_cast<std::size_t>(n), '\0');
  // `out.size() + 1` covers the terminating NUL, which lands in the string's own trailing null
  // slot.
  std::snprintf(out.data(), out.size() + 1, spec, precision, d);
  return out;
}

// Counts code points, so widths pad by characters, not bytes.
std::size_t char_count(std::string_view s) { return utf8_length(s); }

// Keeps the first `n` characters whole, never cutting a multibyte character in half.
std::string truncate_chars(std::string_view s, std::size_t n) {
  auto chars = characters_of(s);
  std::string out;
  for (std::size_t i = 0; i < chars.size() && i < n; ++i) out += chars[i];
  return out;
}

void pad(std::string& out, std::string_view body, std::size_t width, char align, std::string_view fill,
         std::string_view sign_part = {}) {
  // Widths count the sign too. `fill` is appended once per missing character and may itself be a
  // multibyte character.
  std::size_t len = char_count(body) + char_count(sign_part);
  std::size_t gap = width > len ? width - len : 0;
  auto fill_n = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out += fill;
  };
  switch (align) {
    case '<': out += sign_part; out += body; fill_n(gap); break;
    // Centering puts the odd extra fill on the right: width 6 with 3 characters gives 1 fill
    // before and 2 after.
    case '^': fill_n(gap / 2); out += sign_part; out += body; fill_n(gap - gap / 2); break;
    // '=' puts the fill between sign and digits: "-" and "42" at width 5 with fill "0" give
    // "-0042".
    case '=': out += sign_part; fill_n(gap); out += body; break;
    default: fill_n(gap); out += sign_part; out += body; break;
  }
}

// ---- printf ------------------------------------------------------------------------------

struct PrintfSpec {
  // Flags as parsed from a printf conversion. A width of 0 means no padding and a precision of -1
  // means none was given.
  bool left = false, plus = false, space = false, zero = false, alt = false;
  std::size_t width = 0;
  int precision = -1;
  char conv = 0;
};

[[nodiscard]] std::expected<std::string, Error> printf_one(const State& state, const PrintfSpec& spec,
                                             const Value& v) {
  std::string body, sign;
  bool numeric = true;
  Int128 i;
  switch (spec.conv) {
    case 's':
    case 'r': {
      numeric = false;
      // 'r' uses the repr form and 's' the printed form.
      auto text = spec.conv == 'r' ? state.print_repr(v) : state.print(v);
      if (!text) return std::unexpected(text.error());
      body = std::move(*text);
      // Precision truncates by characters: "%.2s" of "héllo" gives "hé".
      if (spec.precision >= 0) body = truncate_chars(body, static_cast<std::size_t>(spec.precision));
      break;
    }
    case 'c': {
      numeric = false;
      // A one-character string is used as is; an integer is taken as a code point.
      if (v.kind() == Value::Kind::String && char_count(v.as_string()) == 1) {
        body = v.as_string();
      } else if (integral(v, i) && i >= 0 && i <= 0x10FFFF) {
        // A surrogate half has no UTF-8 form: the text would not be text.
        if (!detail::is_scalar_value(static_cast<std::int64_t>(i))) {
          return bad("%c requires a Unicode scalar value, not a surrogate");
        }
        std::string s;
        detail::append_utf8(s, static_cast<std::uint32_t>(i));
        body = std::move(s);
      } else {
        return bad("%c requires an integer or a single character");
      }
      break;
    }
    case 'd':
    case 'i':
    case 'o':
    case 'x':
    case 'X': {
      if (!integral(v, i)) {
        // Floats are accepted only for 'd' and 'i', and only when finite and below 1.7e38 in
        // magnitude so the cast fits Int128. The cast truncates toward zero, so 3.9 gives 3 and
        // -3.9 gives -3.
        bool decimal = spec.conv == 'd' || spec.conv == 'i';
        if (!decimal || v.kind() != Value::Kind::Float || !std::isfinite(v.as_float()) ||
            std::fabs(v.as_float()) >= 1.7e38) {
          return bad(std::string("%") + spec.conv + " requires a number, not " +
                     std::string(kind_name(v)));
        }
        i = static_cast<Int128>(v.as_float());
      }
      bool negative = i < 0;
      Int128 magnitude = negative ? -i : i;
      int base = spec.conv == 'o' ? 8 : (spec.conv == 'x' || spec.conv == 'X') ? 16 : 10;
      body = digits_of(magnitude, base, spec.conv == 'X');
      // Precision pads the digits with zeros: "%.5d" of 42 gives "00042".
      if (spec.precision > 0 && body.size() < static_cast<std::size_t>(spec.precision)) {
        body.insert(0, static_cast<std::size_t>(spec.precision) - body.size(), '0');
      }
      // The prefix goes in front of the zero padding: "%#.4x" of 255 gives "0x00ff".
      if (spec.alt && base != 10) body.insert(0, spec.conv == 'o' ? "0o" : spec.conv == 'x' ? "0x" : "0X");
      // The sign is kept apart from the body so that pad can put zero fill between them.
      sign = negative ? "-" : spec.plus ? "+" : spec.space ? " " : "";
      break;
    }
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G': {
      // Bools are accepted and converted through to_double.
      if (!is_number(v) && v.kind() != Value::Kind::Bool) {
        return bad(std::string("%") + spec.conv + " requires a number, not " +
                   std::string(kind_name(v)));
      }
      double d = to_double(v);
      // Only the magnitude is formatted, so the sign is handled the same way for every case, -0.0
      // included.
      body = c_format(std::fabs(d), spec.conv, spec.precision < 0 ? 6 : spec.precision, spec.alt);
      // A NaN never gets '-'; a negative zero does, through signbit.
      sign = std::signbit(d) && !std::isnan(d) ? "-" : spec.plus ? "+" : spec.space ? " " : "";
      break;
    }
    default: return bad(std::string("unsupported format character '") + spec.conv + "'");
  }
  std::string out;
  // Zero fill applies only to numeric conversions and is dropped with '-'. "%05d" of -42 gives
  // "-0042", while "%05s" pads with spaces.
  bool zero = spec.zero && numeric && !spec.left;
  pad(out, body, spec.width, spec.left ? '<' : zero ? '=' : '>', zero ? "0" : " ", sign);
  return out;
}

// ---- str.format ---------------------------------------------------------------------------

struct FormatSpec {
  // `align` 0 means none was given. `sign` '-' is the default, and format_field treats it as not
  // given.
  std::string fill = " ";
  char align = 0;
  char sign = '-';
  bool alt = false, zero = false;
  std::size_t width = 0;
  char grouping = 0;
  int precision = -1;
  char type = 0;
};

[[nodiscard]] std::expected<FormatSpec, Error> parse_spec(std::string_view s) {
  FormatSpec spec;
  auto is_align = [](char c) { return c == '<' || c == '>' || c == '^' || c == '='; };
  std::size_t i = 0;
  auto chars = characters_of(s);
  // A fill is recognized only when the second character is an alignment character, and that fill
  // may be multibyte: "*^10" gives fill "*" and align '^'. `i` is a byte offset just past both.
  if (chars.size() >= 2 && chars[1].size() == 1 && is_align(chars[1][0])) {
    spec.fill = std::string(chars[0]);
    spec.align = chars[1][0];
    i = chars[0].size() + 1;
  } else if (!s.empty() && is_align(s[0])) {
    spec.align = s[0];
    i = 1;
  }
  // Parts are read in a fixed order: sign, '#', '0', width, grouping, precision, type. A part out
  // of that order is left over and fails the final check.
  if (i < s.size() && (s[i] == '+' || s[i] == '-' || s[i] == ' ')) spec.sign = s[i++];
  if (i < s.size() && s[i] == '#') spec.alt = (++i, true);
  if (i < s.size() && s[i] == '0') spec.zero = (++i, true);
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    spec.width = spec.width * 10 + static_cast<std::size_t>(s[i++] - '0');
    if (spec.width > 100000) return bad("format width is too large");
  }
  if (i < s.size() && (s[i] == ',' || s[i] == '_')) spec.grouping = s[i++];
  if (i < s.size() && s[i] == '.') {
    ++i;
    // A '.' with no digits after it is an error rather than a precision of 0.
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return bad("format precision is missing");
    spec.precision = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      spec.precision = spec.precision * 10 + (s[i++] - '0');
      if (spec.precision > 1000) return bad("format precision is too large");
    }
  }
  // The type is a single character; anything after it is invalid.
  if (i < s.size()) spec.type = s[i++];
  if (i != s.size()) return bad("invalid format specifier");
  return spec;
}

void group_digits(std::string& digits, char sep, std::size_t every) {
  // `digits` holds only the integer digits.
  std::string out;
  std::size_t n = digits.size();
  for (std::size_t k = 0; k < n; ++k) {
    // A separator goes before each group of `every` digits counted from the right, never at the
    // front: "1234567" with 3 gives "1,234,567".
    if (k > 0 && (n - k) % every == 0) out.push_back(sep);
    out.push_back(digits[k]);
  }
  digits = std::move(out);
}

// Python's repr of a float: shortest digits, scientific below 1e-4 and from 1e16 on.
std::string float_repr(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return "inf";
  char buf[40];
  // to_chars in scientific form gives the shortest digits that read back to the same double. Its
  // exponent then picks the notation.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr);
  std::size_t e = sci.find('e');
  int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  if (exponent < -4 || exponent >= 16) {
    std::string mantissa(sci.substr(0, e));
    char ebuf[16];
    // The exponent is written with at least two digits: 1e-5 gives "1e-05" and 1e16 gives "1e+16".
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return mantissa + ebuf;
  }
  std::string out;
  append_float(out, d);
  return out;
}

[[nodiscard]] std::expected<std::string, Error> format_number(const State& state, const FormatSpec& spec,
                                                const Value& v) {
  char type = spec.type;
  Int128 i;
  bool is_int = integral(v, i);
  std::string body;
  bool negative = false;
  // Integer values with an integer type code, or no code, take this branch; every other
  // combination is formatted as a float.
  if (is_int && (type == 0 || type == 'd' || type == 'n' || type == 'b' || type == 'o' ||
                 type == 'x' || type == 'X' || type == 'c')) {
    if (spec.precision >= 0) return bad("precision is not allowed in integer format specifier");
    if (type == 'c') {
      PrintfSpec p;
      p.conv = 'c';
      // 'c' is handed to the printf %c path with a default spec, so width and fill are not applied
      // there.
      return printf_one(state, p, v);
    }
    negative = i < 0;
    Int128 magnitude = negative ? -i : i;
    int base = type == 'b' ? 2 : type == 'o' ? 8 : (type == 'x' || type == 'X') ? 16 : 10;
    body = digits_of(magnitude, base, type == 'X');
    // Decimal digits are grouped by 3 and other bases by 4. The prefix is added after grouping, so
    // it is never split.
    if (spec.grouping) group_digits(body, spec.grouping, base == 10 ? 3 : 4);
    if (spec.alt && base != 10) {
      body.insert(0, type == 'b' ? "0b" : type == 'o' ? "0o" : type == 'x' ? "0x" : "0X");
    }
  } else {
    // Here `v` is either a Float, or an integer whose type code is a float code.
    if (!is_int && v.kind() != Value::Kind::Float) return bad("value cannot be formatted as a number");
    if (type != 0 && std::string_view("eEfFgG%").find(type) == std::string_view::npos) {
      return bad(std::string("unknown format code '") + type + "' for a number");
    }
    double d = to_double(v);
    negative = std::signbit(d) && !std::isnan(d);
    double a = std::fabs(d);
    // '%' scales by 100 and uses fixed notation, 6 places by default: 0.25 gives "25.000000%".
    if (type == '%') {
      body = c_format(a * 100, 'f', spec.precision < 0 ? 6 : spec.precision, spec.alt) + "%";
    } else if (type != 0) {
      body = c_format(a, type, spec.precision < 0 ? 6 : spec.precision, spec.alt);
    } else if (spec.precision < 0) {
      // With no type and no precision, a float uses its repr form.
      body = is_int ? digits_of(i < 0 ? -i : i, 10, false) : float_repr(a);
    } else {
      // Like 'g' (trailing zeros dropped), but switching to scientific notation one digit
      // earlier, and fixed notation keeps a digit after the point: Python's rules.
      int p = std::max(spec.precision, 1);
      // Traced with precision 3: 1234.5 gives "1.23e+03" and the exponent 3 is at least 2, so
      // scientific notation is kept. 100.0 gives "1e+02" once the zeros and '.' are dropped.
      std::string sci = c_format(a, 'e', p - 1, false);
      std::size_t e = sci.find('e');
      int exponent = e == std::string::npos ? 0 : std::atoi(sci.c_str() + e + 1);
      // For inf and NaN the printf text is kept as it is.
      if (!std::isfinite(a)) {
        body = sci;
      } else if (exponent < -4 || exponent >= p - 1) {
        std::string mantissa = sci.substr(0, e);
        if (mantissa.find('.') != std::string::npos) {
          while (mantissa.back() == '0') mantissa.pop_back();
          if (mantissa.back() == '.') mantissa.pop_back();
        }
        body = mantissa + sci.substr(e);
      } else {
        // Fixed notation keeps p significant digits: 0.5 at precision 3 has exponent -1, so it
        // gets 3 places ("0.500", trimmed to "0.5"). 12.0 gets 1 place, giving "12.0", then "12.",
        // then "12.0" again.
        body = c_format(a, 'f', std::max(p - 1 - exponent, 0), false);
        if (body.find('.') != std::string::npos) {
          while (body.back() == '0') body.pop_back();
          if (body.back() == '.') body.push_back('0');
        } else if (std::isfinite(a)) {
          body += ".0";
        }
      }
    }
    // Only the leading run of digits is grouped: "1234567.5" gives "1,234,567.5". Non-finite
    // values are left alone.
    if (spec.grouping && std::isfinite(a)) {
      std::size_t end = body.find_first_not_of("0123456789");
      std::string digits = body.substr(0, end);
      group_digits(digits, spec.grouping, 3);
      body = digits + (end == std::string::npos ? "" : body.substr(end));
    }
  }
  // A negative value always gets '-'; '+' and ' ' apply only to values that are not negative.
  std::string sign = negative ? "-" : spec.sign == '+' ? "+" : spec.sign == ' ' ? " " : "";
  std::string out;
  // A '0' without an explicit alignment means '=' with fill "0": "{:06}" of -42 gives "-00042".
  // Otherwise numbers are right-aligned.
  char align = spec.align ? spec.align : spec.zero ? '=' : '>';
  std::string fill = spec.zero && !spec.align ? "0" : spec.fill;
  pad(out, body, spec.width, align, fill, sign);
  return out;
}

[[nodiscard]] std::expected<std::string, Error> format_field(const State& state, const FormatSpec& spec,
                                               const Value& v) {
  bool number = is_number(v) || v.kind() == Value::Kind::Bool;
  // An empty spec prints the value plainly, except that floats use the repr form with their sign
  // restored.
  bool empty = spec.type == 0 && spec.width == 0 && spec.precision < 0 && !spec.grouping &&
               spec.sign == '-' && !spec.alt && !spec.zero;
  if (empty) {
    if (v.kind() != Value::Kind::Float) return state.print(v);
    double d = v.as_float();
    return (std::signbit(d) && !std::isnan(d) ? "-" : "") + float_repr(std::fabs(d));
  }
  // Numbers and bools go to number formatting unless the type is 's', and 's' is then rejected for
  // them.
  if (number && spec.type != 's') return format_number(state, spec, v);
  if (spec.type != 0 && spec.type != 's') {
    return bad(std::string("unknown format code '") + spec.type + "' for a value of type " +
               std::string(kind_name(v)));
  }
  if (number) return bad("format code 's' needs a string");
  if (spec.align == '=') return bad("'=' alignment is not allowed for strings");
  if (spec.sign != '-' || spec.grouping || spec.alt) {
    return bad("sign, grouping and '#' are not allowed for strings");
  }
  auto printed = state.print(v);
  if (!printed) return printed;
  std::string body = std::move(*printed);
  if (spec.precision >= 0) body = truncate_chars(body, static_cast<std::size_t>(spec.precision));
  std::string out;
  // Strings are left-aligned by default. A '0' without an alignment still fills with zeros on the
  // right: "{:05}" of "ab" gives "ab000".
  pad(out, body, spec.width, spec.align ? spec.align : '<',
      spec.zero && !spec.align ? "0" : spec.fill);
  return out;
}

// Resolves `0.name[key]` against the arguments.
[[nodiscard]] Result resolve_field(const State& state, std::string_view field, std::size_t& auto_index,
                     int& numbering, std::span<const Value> args, std::span<const Kwarg> named) {
  // The head runs up to the first '.' or '['. An empty head, or one that starts with a digit, is
  // positional; anything else is a keyword name.
  std::size_t end = field.find_first_of(".[");
  std::string_view head = field.substr(0, end);
  Value current;
  if (head.empty() || (head[0] >= '0' && head[0] <= '9')) {
    std::size_t index = 0;
    if (head.empty()) {
      // `numbering` is shared across every field of one format string: 0 before any field, 1 once
      // automatic, 2 once manual. Mixing the two fails.
      if (numbering == 2) return bad("cannot switch from manual to automatic field numbering");
      numbering = 1;
      index = auto_index++;
    } else {
      if (numbering == 1) return bad("cannot switch from automatic to manual field numbering");
      numbering = 2;
      // The whole head must parse as a number, so "1a" is an invalid field name.
      auto [ptr, ec] = std::from_chars(head.data(), head.data() + head.size(), index);
      if (ec != std::errc() || ptr != head.data() + head.size()) return bad("invalid field name");
    }
    if (index >= args.size()) return bad("format field refers to a missing argument");
    current = args[index];
  } else {
    bool found = false;
    // The loop does not stop at a match, so when a name repeats, the last value wins.
    for (const auto& [name, value] : named) {
      if (name == head) {
        current = value;
        found = true;
      }
    }
    if (!found) return bad("format field refers to a missing keyword argument");
  }
  std::string_view rest = end == std::string_view::npos ? std::string_view{} : field.substr(end);
  while (!rest.empty()) {
    // Each step of the chain first requires the current value to be defined.
    if (auto r = state.require_defined(current); !r) return pass(r.error());
    if (rest[0] == '.') {
      std::size_t stop = rest.find_first_of(".[", 1);
      // An attribute name runs up to the next '.' or '[', or to the end of the field.
      current = state.get_attr(current, rest.substr(1, stop == std::string_view::npos ? stop : stop - 1));
      rest = stop == std::string_view::npos ? std::string_view{} : rest.substr(stop);
    } else {
      std::size_t close = rest.find(']');
      if (close == std::string_view::npos) return bad("missing ']' in format field");
      std::string_view key = rest.substr(1, close - 1);
      std::int64_t index = 0;
      auto [ptr, ec] = std::from_chars(key.data(), key.data() + key.size(), index);
      // An index made only of digits (with an optional '-') becomes an integer key, so "[0]" gives
      // 0 and "[-1]" gives -1. Anything else, such as "[key]", stays a string key.
      Value k = !key.empty() && ec == std::errc() && ptr == key.data() + key.size()
                    ? Value::from_int(index)
                    : Value::from_string(std::string(key));
      current = state.get_item(current, k);
      rest.remove_prefix(close + 1);
    }
    // A lookup that comes back undefined ends resolution with an error instead of passing the
    // undefined value on.
    if (current.is_undefined()) return bad("format field refers to a missing attribute or item");
  }
  return current;
}

}  // namespace

Result printf_format(const State& state, std::string_view fmt, std::span<const Value> args,
                     const Value& named) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') {
      out.push_back(fmt[i]);
      continue;
    }
    if (++i >= fmt.size()) return bad("incomplete format");
    // "%%" emits a literal '%' and consumes no argument.
    if (fmt[i] == '%') {
      out.push_back('%');
      continue;
    }
    Value arg;
    bool have_arg = false;
    if (fmt[i] == '(') {
      std::size_t close = fmt.find(')', i);
      if (close == std::string_view::npos) return bad("incomplete format key");
      std::string_view key = fmt.substr(i + 1, close - i - 1);
      // "%(key)" looks in the keyword map when one was given, and otherwise in a lone positional
      // argument.
      Value source = !named.is_undefined() ? named : args.size() == 1 ? args[0] : Value();
      arg = map_get(source, key);
      if (arg.is_undefined()) return bad("format key is missing from the arguments");
      have_arg = true;
      // A keyed conversion never advances `next`, so it consumes no positional argument.
      i = close + 1;
    }
    PrintfSpec spec;
    for (; i < fmt.size(); ++i) {
      char c = fmt[i];
      if (c == '-') spec.left = true;
      else if (c == '+') spec.plus = true;
      else if (c == ' ') spec.space = true;
      else if (c == '0') spec.zero = true;
      else if (c == '#') spec.alt = true;
      else break;
    }
    // The width is bounded the same way as in parse_spec, so padding cannot grow without limit.
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
      spec.width = spec.width * 10 + static_cast<std::size_t>(fmt[i++] - '0');
      if (spec.width > 100000) return bad("format width is too large");
    }
    if (i < fmt.size() && fmt[i] == '.') {
      // A '.' with no digits after it sets the precision to 0: "%.f" formats with no decimal
      // places.
      spec.precision = 0;
      while (++i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        spec.precision = spec.precision * 10 + (fmt[i] - '0');
        if (spec.precision > 1000) return bad("format precision is too large");
      }
    }
    while (i < fmt.size() && (fmt[i] == 'h' || fmt[i] == 'l' || fmt[i] == 'L')) ++i;
    if (i >= fmt.size()) return bad("incomplete format");
    spec.conv = fmt[i];
    if (!have_arg) {
      if (next >= args.size()) return bad("not enough arguments for format string");
      arg = args[next++];
    }
    if (auto r = state.require_defined(arg); !r) return pass(r.error());
    auto piece = printf_one(state, spec, arg);
    if (!piece) return pass(piece.error());
    out += *piece;
    // The size is checked after each conversion, so a long format stops as soon as the output
    // passes the bound.
    if (auto r = state.check_string_size(out.size()); !r) return pass(r.error());
  }
  return Value::from_string(std::move(out));
}

Result python_format(const State& state, std::string_view fmt, std::span<const Value> args,
                     std::span<const Kwarg> named) {
  std::string out;
  std::size_t auto_index = 0;
  int numbering = 0;  // 1: automatic, 2: manual
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c == '}') {
      // "}}" is an escaped brace; a lone '}' is an error.
      if (i + 1 < fmt.size() && fmt[i + 1] == '}') {
        out.push_back('}');
        ++i;
        continue;
      }
      return bad("single '}' encountered in format string");
    }
    if (c != '{') {
      out.push_back(c);
      continue;
    }
    if (i + 1 < fmt.size() && fmt[i + 1] == '{') {
      out.push_back('{');
      ++i;
      continue;
    }
    // A field ends at the first '}', so a '{' inside it can only be a nested field, which is
    // rejected.
    std::size_t close = fmt.find('}', i);
    if (close == std::string_view::npos) return bad("single '{' encountered in format string");
    std::string_view field = fmt.substr(i + 1, close - i - 1);
    if (field.find('{') != std::string_view::npos) {
      return bad("nested replacement fields are not supported");
    }
    i = close;
    std::string_view spec_text, conversion;
    // The spec starts after the first ':', and the conversion is looked for only before it.
    // "{0!r:>10}" gives field "0", conversion "r" and spec ">10".
    if (std::size_t colon = field.find(':'); colon != std::string_view::npos) {
      spec_text = field.substr(colon + 1);
      field = field.substr(0, colon);
    }
    if (std::size_t bang = field.find('!'); bang != std::string_view::npos) {
      conversion = field.substr(bang + 1);
      field = field.substr(0, bang);
      if (conversion != "r" && conversion != "s" && conversion != "a") {
        return bad("unknown conversion specifier");
      }
    }
    auto value = resolve_field(state, field, auto_index, numbering, args, named);
    if (!value) return pass(value.error());
    if (auto r = state.require_defined(*value); !r) return pass(r.error());
    Value v = *value;
    if (!conversion.empty()) {
      // 'a' is handled the same way as 'r', through the repr form.
      auto text = conversion == "s" ? state.print(*value) : state.print_repr(*value);
      if (!text) return pass(text.error());
      // After a conversion the value is a string, so the spec is then applied with string rules.
      v = Value::from_string(std::move(*text));
    }
    // The spec is parsed only after the value has resolved, so a bad field is reported before a
    // bad spec.
    auto spec = parse_spec(spec_text);
    if (!spec) return pass(spec.error());
    auto piece = format_field(state, *spec, v);
    if (!piece) return pass(piece.error());
    out += *piece;
    if (auto r = state.check_string_size(out.size()); !r) return pass(r.error());
  }
  return Value::from_string(std::move(out));
}

}  // namespace jinja::builtins
