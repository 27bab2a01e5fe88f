/*
 * Evaluates binary operators and negation on defined values. Comparisons and equality go to the
 * State, and containment charges its comparison cost to the State. Concatenation, string and list
 * `+`, and repetition check the render's size bounds before or after building. Any other pair of
 * numbers goes through `arithmetic`. Integers, bools included, are computed exactly in 128 bits
 * and then narrowed to Int, to UInt, or an overflow error. Any float operand moves the whole
 * operation to doubles.
 */
#include "ops.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "error_util.hpp"
#include "limits.hpp"
#include "state.hpp"

namespace jinja {

namespace {

// 128 bits hold any sum or difference of two 64-bit operands, signed or unsigned, exactly;
// from_wide then decides whether the result fits.
__extension__ typedef __int128 Int128;

// Bools count as 0 and 1; floats and every other kind are not integers here.
bool as_integer(const Value& v, Int128& out) {
  switch (v.kind()) {
    case Value::Kind::Bool: out = v.as_bool() ? 1 : 0; return true;
    case Value::Kind::Int: out = v.as_int(); return true;
    case Value::Kind::UInt: out = v.as_uint(); return true;
    default: return false;
  }
}

bool numeric(const Value& v) { return is_number(v) || v.kind() == Value::Kind::Bool; }

std::string_view symbol(Op op) {
  switch (op) {
    case Op::Add: return "+";
    case Op::Sub: return "-";
    case Op::Mul: return "*";
    case Op::Div: return "/";
    case Op::FloorDiv: return "//";
    case Op::Mod: return "%";
    case Op::Pow: return "**";
    default: return "?";
  }
}

std::unexpected<Error> unsupported(Op op, const Value& a, const Value& b) {
  return fail(ErrorKind::InvalidOperation, "tried to use " + std::string(symbol(op)) +
                                               " operator on unsupported types " +
                                               std::string(kind_name(a)) + " and " +
                                               std::string(kind_name(b)));
}

// Int is preferred. Only results above INT64_MAX up to UINT64_MAX become UInt: 2^63 is a UInt,
// while -2^63 - 1 is an overflow.
[[nodiscard]] std::expected<Value, Error> from_wide(Int128 r) {
  if (r >= INT64_MIN && r <= INT64_MAX) return Value::from_int(static_cast<std::int64_t>(r));
  if (r > 0 && r <= static_cast<Int128>(UINT64_MAX)) {
    return Value::from_uint(static_cast<std::uint64_t>(r));
  }
  return fail(ErrorKind::InvalidOperation, "integer overflow");
}

// Rounds toward negative infinity, unlike C++ division: for -7 // 2, q starts at -3, the remainder
// is nonzero and the signs differ, so the result is -4.
Int128 floor_div(Int128 a, Int128 b) {
  Int128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

[[nodiscard]] std::expected<Value, Error> arithmetic(Op op, const Value& a, const Value& b) {
  Int128 x, y;
  if (as_integer(a, x) && as_integer(b, y)) {
    switch (op) {
      case Op::Add: return from_wide(x + y);
      case Op::Sub: return from_wide(x - y);
      case Op::Mul: {
        Int128 product;
        // A product of two 64-bit values can reach 2^128, past a signed 128-bit integer, so the
        // multiplication itself is checked.
        if (__builtin_mul_overflow(x, y, &product)) {
          return fail(ErrorKind::InvalidOperation, "integer overflow");
        }
        return from_wide(product);
      }
      case Op::Div:
        if (y == 0) return fail(ErrorKind::InvalidOperation, "division by zero");
        // True division always yields a float: 7 / 2 is 3.5.
        return Value::from_float(static_cast<double>(x) / static_cast<double>(y));
      case Op::FloorDiv:
        if (y == 0) return fail(ErrorKind::InvalidOperation, "division by zero");
        return from_wide(floor_div(x, y));
      case Op::Mod:
        if (y == 0) return fail(ErrorKind::InvalidOperation, "division by zero");
        // The remainder takes the divisor's sign: -7 % 2 is -7 - (-4 * 2) = 1.
        return from_wide(x - floor_div(x, y) * y);
      case Op::Pow: {
        // A negative exponent gives a float: 2 ** -1 is 0.5.
        if (y < 0) return Value::from_float(std::pow(static_cast<double>(x), static_cast<double>(y)));
        // Each step keeps the result within INT64_MIN..UINT64_MAX, so a base of magnitude 2 or
        // more fails within about 64 steps. A result of 0 or 1 stops the loop, since further steps
        // would not change it.
        Int128 result = 1;
        for (Int128 i = 0; i < y; ++i) {
          if (__builtin_mul_overflow(result, x, &result) ||
              result > static_cast<Int128>(UINT64_MAX) || result < INT64_MIN) {
            return fail(ErrorKind::InvalidOperation, "integer overflow");
          }
          if (result == 0 || result == 1) break;
        }
        // For base -1 the loop stops at the first 1, so an odd exponent has its -1 restored: -1 **
        // 3 gives -1, -1 ** 2 gives 1.
        if (result == 1 && x == -1 && y % 2 == 1) result = -1;
        return from_wide(result);
      }
      default: break;
    }
  }
  // Reached when either side is a float.
  double p = to_double(a), q = to_double(b);
  switch (op) {
    case Op::Add: return Value::from_float(p + q);
    case Op::Sub: return Value::from_float(p - q);
    case Op::Mul: return Value::from_float(p * q);
    case Op::Div:
      if (q == 0) return fail(ErrorKind::InvalidOperation, "division by zero");
      return Value::from_float(p / q);
    case Op::FloorDiv:
      if (q == 0) return fail(ErrorKind::InvalidOperation, "division by zero");
      return Value::from_float(std::floor(p / q));
    case Op::Mod: {
      if (q == 0) return fail(ErrorKind::InvalidOperation, "division by zero");
      double r = std::fmod(p, q);
      // Brings fmod's result to the divisor's sign: fmod(-7, 2) is -1, and adding 2 gives 1.
      if (r != 0 && ((r < 0) != (q < 0))) r += q;
      return Value::from_float(r);
    }
    case Op::Pow: return Value::from_float(std::pow(p, q));
    // Operators with no arithmetic meaning, such as `and`, end here.
    default: return unsupported(op, a, b);
  }
}

// The count may be an integer or an integral float. A bool count is refused even though as_integer
// accepts bools. Clamping the float to [-1, 1e30] keeps the cast in range, and a negative count
// becomes zero.
[[nodiscard]] std::expected<Value, Error> repeat(const Value& item, const Value& count, const State& state) {
  Int128 n;
  if (count.kind() == Value::Kind::Float && std::isfinite(count.as_float()) &&
      std::trunc(count.as_float()) == count.as_float()) {
    // An integral float counts like the integer; huge counts are caught below.
    n = static_cast<Int128>(std::clamp(count.as_float(), -1.0, 1e30));
  } else if (!as_integer(count, n) || count.kind() == Value::Kind::Bool) {
    return unsupported(Op::Mul, item, count);
  }
  if (n < 0) n = 0;
  if (item.kind() == Value::Kind::String) {
    std::string_view s = item.as_string();
    // Dividing the bound avoids overflow in s.size() * n; with a 3-byte string and a 64 MiB bound,
    // n may reach about 22 million.
    if (!s.empty() && n > static_cast<Int128>(state.max_string_bytes() / s.size())) {
      return fail(ErrorKind::LimitExceeded, "string repetition is too long");
    }
    std::size_t times = s.empty() ? 0 : static_cast<std::size_t>(n);
    if (auto r = state.check_string_size(s.size() * times); !r) return std::unexpected(r.error());
    // Doubling what is built so far: a copy per repetition would cost far more than its bytes
    // when the string is short ('x' * 1000000).
    const std::size_t total = s.size() * times;
    std::string out;
    out.reserve(total);
    if (total > 0) out += s;
    while (out.size() < total) out.append(out, 0, std::min(out.size(), total - out.size()));
    return Value::from_string(std::move(out));
  }
  // Any item other than a string is a list here, as binary_op only passes those two kinds.
  const auto& items = item.as_seq();
  if (!items.empty() && n > static_cast<Int128>(limits::kMaxSeqLength / items.size())) {
    return fail(ErrorKind::LimitExceeded, "sequence repetition is too long");
  }
  std::size_t times = items.empty() ? 0 : static_cast<std::size_t>(n);
  std::vector<Value> out;
  out.reserve(items.size() * times);
  for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), items.begin(), items.end());
  return Value::from_seq(std::move(out));
}

[[nodiscard]] std::expected<Value, Error> contains(const Value& needle, const Value& haystack,
                                     const State& state) {
  switch (haystack.kind()) {
    case Value::Kind::String:
      // A non-string needle is never found in a string, rather than being an error.
      if (needle.kind() != Value::Kind::String) return Value::from_bool(false);
      return Value::from_bool(find_text(haystack.as_string(), needle.as_string()) !=
                              std::string_view::npos);
    case Value::Kind::Seq: {
      // Each comparison costs what it reads: the items may be long strings or lists that
      // differ only at their end.
      CompareCost cost = state.compare_cost();
      bool found = false;
      for (const Value& v : haystack.as_seq()) {
        // Each element costs a fixed amount on top of what comparing it reads. The scan stops when
        // the needle is found or the budget is spent, and the total is charged afterwards, so an
        // exceeded budget fails there.
        cost.spent += kCompareElementWork;
        found = values_equal(v, needle, cost);
        if (found || cost.exhausted()) break;
      }
      if (auto r = state.charge(cost.spent); !r) return std::unexpected(r.error());
      return Value::from_bool(found);
    }
    case Value::Kind::Map:
    case Value::Kind::Object: {
      // An object without entries, such as a loop or function, cannot be searched and falls
      // through to the error.
      if (haystack.kind() == Value::Kind::Object && !as_object(haystack)->entries()) break;
      CompareCost cost = state.compare_cost();
      bool found = !map_get(haystack, needle, cost).is_undefined();
      if (auto r = state.charge(cost.spent); !r) return std::unexpected(r.error());
      return Value::from_bool(found);
    }
    default: break;
  }
  return fail(ErrorKind::InvalidOperation, "cannot perform a containment check on this value");
}

[[nodiscard]] std::expected<Value, Error> ordered(Op op, const Value& a, const Value& b, const State& state) {
  if (op == Op::Eq || op == Op::Ne) {
    auto same = state.equal(a, b);
    if (!same) return std::unexpected(same.error());
    return Value::from_bool(*same == (op == Op::Eq));
  }
  // compare answers negative, zero or positive; the default case is Ge.
  auto c = state.compare(a, b);
  if (!c) return std::unexpected(c.error());
  switch (op) {
    case Op::Lt: return Value::from_bool(*c < 0);
    case Op::Le: return Value::from_bool(*c <= 0);
    case Op::Gt: return Value::from_bool(*c > 0);
    default: return Value::from_bool(*c >= 0);
  }
}

}  // namespace

std::expected<Value, Error> negate(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Bool:
    case Value::Kind::Int:
    case Value::Kind::UInt: {
      Int128 x;
      as_integer(v, x);
      // Going through from_wide makes -INT64_MIN a UInt of 2^63 and the negation of a UInt above
      // 2^63 an overflow; -true is -1.
      return from_wide(-x);
    }
    case Value::Kind::Float: return Value::from_float(-v.as_float());
    default: return fail(ErrorKind::InvalidOperation);
  }
}

std::expected<Value, Error> binary_op(Op op, const Value& a, const Value& b, const State& state) {
  switch (op) {
    case Op::Eq:
    case Op::Ne:
    case Op::Lt:
    case Op::Le:
    case Op::Gt:
    case Op::Ge: return ordered(op, a, b, state);
    case Op::In: return contains(a, b, state);
    case Op::NotIn: {
      auto r = contains(a, b, state);
      if (!r) return r;
      // A failed containment check is passed on before its result is inverted.
      return Value::from_bool(!r->as_bool());
    }
    case Op::Concat: {
      std::string out;
      for (const Value* side : {&a, &b}) {
        if (side->kind() == Value::Kind::String) {
          out += side->as_string();
          continue;
        }
        // Non-string sides are printed first, and the joined length is checked only after it is
        // built.
        auto text = state.print(*side);
        if (!text) return std::unexpected(text.error());
        out += *text;
      }
      if (auto r = state.check_string_size(out.size()); !r) return std::unexpected(r.error());
      return Value::from_string(std::move(out));
    }
    case Op::Add:
      if (a.kind() == Value::Kind::String && b.kind() == Value::Kind::String) {
        std::size_t n = a.as_string().size() + b.as_string().size();
        if (auto r = state.check_string_size(n); !r) return std::unexpected(r.error());
        std::string out;
        out.reserve(n);
        out += a.as_string();
        out += b.as_string();
        return Value::from_string(std::move(out));
      }
      if (a.kind() == Value::Kind::Seq && b.kind() == Value::Kind::Seq) {
        std::size_t n = a.as_seq().size() + b.as_seq().size();
        if (auto r = state.check_seq_size(n); !r) return std::unexpected(r.error());
        std::vector<Value> out;
        out.reserve(n);
        out.insert(out.end(), a.as_seq().begin(), a.as_seq().end());
        out.insert(out.end(), b.as_seq().begin(), b.as_seq().end());
        return Value::from_seq(std::move(out));
      }
      break;
    case Op::Mul:
      if ((a.kind() == Value::Kind::String || a.kind() == Value::Kind::Seq) && numeric(b)) {
        return repeat(a, b, state);
      }
      if ((b.kind() == Value::Kind::String || b.kind() == Value::Kind::Seq) && numeric(a)) {
        return repeat(b, a, state);
      }
      break;
    default: break;
  }
  // Both sides are numbers, bools included; any other combination is refused with both kinds
  // named.
  if (numeric(a) && numeric(b)) return arithmetic(op, a, b);
  return unsupported(op, a, b);
}

}  // namespace jinja
