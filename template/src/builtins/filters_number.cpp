// Numeric filters and conversions: round, abs, int, float, bool.
#include <charconv>
#include <cmath>
#include <limits>

#include "builtins/support.hpp"

namespace jinja::builtins {

namespace {

// Shorthand for an InvalidOperation failure carrying the given detail.
std::unexpected<Error> bad(std::string detail) {
  return fail(ErrorKind::InvalidOperation, std::move(detail));
}

// Python's round(): to nearest, ties to even, decided on the exact binary value.
double round_common(double d, std::int64_t digits) {
  if (!std::isfinite(d)) return d;
  if (digits < 0) {
    // 0.0 * d keeps d's sign, so for example -5 gives -0.0.
    if (digits < -308) return 0.0 * d;
    double scale = std::pow(10.0, static_cast<double>(-digits));
    // nearbyint uses the current rounding mode, which is ties-to-even by default. For example, 250
    // with digits -2 gives 2.5, which rounds to 2, so the result is 200.
    return std::nearbyint(d / scale) * scale;
  }
  if (digits > 17) return d;
  char buf[400];
  // A fixed-format to_chars at the given precision rounds the exact binary value, and parsing that
  // text back gives the rounded double. For example, 2.675 to two digits gives 2.67, because its
  // binary value is just below 2.675.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed,
                         static_cast<int>(digits));
  if (r.ec != std::errc()) return d;
  double out = d;
  std::from_chars(buf, r.ptr, out);
  return out;
}

// precision defaults to 0, and method must be common, ceil or floor. An Int or UInt with
// non-negative precision is returned unchanged under any method. A UInt, or a precision below -18,
// goes through floating point and returns a float. A negative precision on an Int stays an
// integer. Any kind other than integer or Float fails.
[[nodiscard]] Result round(State& state, const Value& self, Args& args) {
  auto bound = args.bind(optional("precision"), optional("method"));
  if (!bound) return pass(bound.error());
  auto& [precision, method] = *bound;
  if (auto r = state.require_defined(self); !r) return pass(r.error());
  std::int64_t digits = 0;
  if (!precision.is_undefined() && precision.kind() != Value::Kind::None) {
    auto p = int_arg(precision, "precision");
    if (!p) return pass(p.error());
    digits = *p;
  }
  std::string_view how = "common";
  if (!method.is_undefined() && method.kind() != Value::Kind::None) {
    if (method.kind() != Value::Kind::String) return bad("method must be common, ceil or floor");
    how = method.as_string();
  }
  if (how != "common" && how != "ceil" && how != "floor") {
    return bad("method must be common, ceil or floor");
  }
  if (is_integer(self)) {
    if (digits >= 0) return self;
    // Values beyond -18 are excluded because 10^18 is the largest power of ten that fits in int64
    // for scale.
    if (self.kind() == Value::Kind::UInt || digits < -18) {
      return Value::from_float(round_common(to_double(self), digits));
    }
    // Round to a multiple of 10^-digits, ties to even, staying an integer.
    std::int64_t scale = 1;
    for (std::int64_t i = 0; i < -digits; ++i) scale *= 10;
    std::int64_t v = self.as_int();
    std::int64_t q = v / scale, rem = v % scale;
    // This turns C++'s truncating division into floor division, so rem lies in [0, scale). For
    // example, -25 with scale 10 gives q = -3 and rem = 5. Under common rounding, twice equals
    // scale and q is odd, so q becomes -2 and the result is -20.
    if (rem < 0) rem += scale, --q;
    std::int64_t twice = 2 * rem;
    if (how == "ceil" ? rem != 0 : how == "floor" ? false : (twice > scale || (twice == scale && (q & 1)))) ++q;
    // The product is formed in 128 bits, so a rounded result past the int64 range is reported
    // instead of wrapping.
    __extension__ __int128 out = static_cast<__int128>(q) * scale;
    if (out > std::numeric_limits<std::int64_t>::max() || out < std::numeric_limits<std::int64_t>::min()) {
      return bad("integer overflow");
    }
    return Value::from_int(static_cast<std::int64_t>(out));
  }
  if (self.kind() != Value::Kind::Float) {
    return bad("cannot round a value of type " + std::string(kind_name(self)));
  }
  double d = self.as_float();
  if (how == "common") return Value::from_float(round_common(d, digits));
  // Non-finite values, and precisions whose power of ten would overflow, return self. A negative
  // precision gives a scale below 1, which rounds to tens, hundreds and so on.
  if (digits > 308 || !std::isfinite(d)) return self;
  double scale = std::pow(10.0, static_cast<double>(digits));
  double scaled = how == "ceil" ? std::ceil(d * scale) : std::floor(d * scale);
  return Value::from_float(scaled / scale);
}

// Takes no arguments. A negative Int becomes a UInt, so even INT64_MIN has a representable
// absolute value, 9223372036854775808. Any negative Int changes kind this way, for example -5
// gives UInt 5.
[[nodiscard]] Result abs(State& state, const Value& self, Args& args) {
  if (auto d = args.done(); !d) return pass(d.error());
  if (auto r = state.require_defined(self); !r) return pass(r.error());
  switch (self.kind()) {
    case Value::Kind::Int: {
      std::int64_t i = self.as_int();
      if (i >= 0) return self;
      return Value::from_uint(static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(i));
    }
    case Value::Kind::UInt: return self;
    case Value::Kind::Float: return Value::from_float(std::fabs(self.as_float()));
    default: return bad("cannot get the absolute value of a " + std::string(kind_name(self)));
  }
}

// Truncates toward zero. Values in [-2^63, 2^63) become Int, larger ones below 2^64 become UInt,
// and anything beyond that fails. For example, 1e19 gives a UInt.
[[nodiscard]] std::expected<Value, Error> float_to_int(double d) {
  d = std::trunc(d);
  if (!std::isfinite(d)) return bad("cannot convert an infinite or NaN float to an integer");
  if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
    return Value::from_int(static_cast<std::int64_t>(d));
  }
  if (d >= 0 && d < 18446744073709551616.0) return Value::from_uint(static_cast<std::uint64_t>(d));
  return bad("integer is out of range");
}

// Parses a float the way Python's float() does, apart from surrounding white space.
bool parse_float(std::string_view s, double& out) {
  // A leading '+' is removed here because from_chars does not accept it. The whole remaining text
  // must be consumed. from_chars also accepts forms such as "inf" and "nan".
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Takes an optional sign, then a 0x, 0o or 0b prefix, which is dropped only when it matches base
// and at least one digit follows. The letter is matched in either case. Positive results are
// always UInt.
[[nodiscard]] std::expected<Value, Error> parse_int(std::string_view s, int base) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.size() > 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if ((p == 'x' && base == 16) || (p == 'o' && base == 8) || (p == 'b' && base == 2)) {
      s.remove_prefix(2);
    }
  }
  std::uint64_t u = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), u, base);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    // This error has no detail, which tells to_int that the text is not an integer and that it may
    // try a float parse. An error with a detail means the text was an integer that is out of
    // range.
    return std::unexpected(make_error(ErrorKind::InvalidOperation));
  }
  if (!negative) return Value::from_uint(u);
  if (u > static_cast<std::uint64_t>(INT64_MAX) + 1) return bad("integer is out of range");
  // The magnitude may reach 2^63, and 0 - u wraps to exactly the negative value, INT64_MIN in that
  // case.
  return Value::from_int(static_cast<std::int64_t>(0 - u));
}

// base must be between 2 and 36 when given. The lambda failed returns default when one was given
// and an error otherwise. Int and UInt are returned unchanged, Bool gives 0 or 1, and None gives 0
// or the default. A Float that is out of range fails without falling back to the default.
[[nodiscard]] Result to_int(State& state, const Value& self, Args& args) {
  auto bound = args.bind(optional("default"), optional("base"));
  if (!bound) return pass(bound.error());
  auto& [fallback, base_arg] = *bound;
  if (auto r = state.require_defined(self); !r) return pass(r.error());
  int base = 10;
  if (!base_arg.is_undefined() && base_arg.kind() != Value::Kind::None) {
    auto b = int_arg(base_arg, "base");
    if (!b) return pass(b.error());
    if (*b < 2 || *b > 36) return bad("base must be between 2 and 36");
    base = static_cast<int>(*b);
  }
  auto failed = [&](std::string detail) -> Result {
    if (!fallback.is_undefined()) return fallback;
    return bad(std::move(detail));
  };
  switch (self.kind()) {
    case Value::Kind::Int:
    case Value::Kind::UInt: return self;
    case Value::Kind::Bool: return Value::from_int(self.as_bool() ? 1 : 0);
    case Value::Kind::None: return fallback.is_undefined() ? Value::from_int(0) : fallback;
    case Value::Kind::Float: return float_to_int(self.as_float());
    case Value::Kind::String: {
      std::string_view s = self.as_string();
      if (auto i = parse_int(s, base); i) return i;
      else if (i.error().detail) return i;
      double d;
      // The float route applies only in base 10, so "3.9" gives 3. "99999999999999999999"
      // overflows parse_int, parses as 1e20 and reaches "integer is out of range", which becomes
      // the default if one was given.
      if (base == 10 && parse_float(s, d)) {
        auto i = float_to_int(d);
        return i ? i : failed(*i.error().detail);
      }
      return failed("cannot convert the string to an integer");
    }
    default: return failed("cannot convert " + std::string(kind_name(self)) + " to an integer");
  }
}

[[nodiscard]] Result to_float(State& state, const Value& self, Args& args) {
  auto bound = args.bind(optional("default"));
  if (!bound) return pass(bound.error());
  auto& [fallback] = *bound;
  if (auto r = state.require_defined(self); !r) return pass(r.error());
  switch (self.kind()) {
    case Value::Kind::Float: return self;
    case Value::Kind::Int:
    case Value::Kind::UInt:
    case Value::Kind::Bool: return Value::from_float(to_double(self));
    case Value::Kind::None: return fallback.is_undefined() ? Value::from_float(0.0) : fallback;
    case Value::Kind::String: {
      double d;
      if (parse_float(self.as_string(), d)) return Value::from_float(d);
      if (!fallback.is_undefined()) return fallback;
      return bad("cannot convert the string to a float");
    }
    default:
      if (!fallback.is_undefined()) return fallback;
      return bad("cannot convert " + std::string(kind_name(self)) + " to a float");
  }
}

// Uses state.truthy, which can itself fail, and passes any such error on.
[[nodiscard]] Result to_bool(State& state, const Value& self, Args& args) {
  if (auto d = args.done(); !d) return pass(d.error());
  auto t = state.truthy(self);
  if (!t) return pass(t.error());
  return Value::from_bool(*t);
}

}  // namespace

void register_number_filters(Registry& registry) {
  registry.add_filter("round", round);
  registry.add_filter("abs", abs);
  registry.add_filter("int", to_int);
  registry.add_filter("float", to_float);
  registry.add_filter("bool", to_bool);
}

}  // namespace jinja::builtins
