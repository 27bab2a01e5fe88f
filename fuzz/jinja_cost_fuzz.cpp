// Fuzzes the cost of rendering: the input's bytes choose a template from the grammar (deep and
// wide expressions; every filter, test and method with hostile arguments; long strings and
// lists, bound or built in the template; loops that repeat it all), which is then rendered
// against long bound values. Any outcome is fine except a crash or a render that works for long:
// every operation must be charged at its cost, so that the work bound ends any render within a
// few seconds. A render that needs more CPU time than that (scaled for the sanitizers) aborts,
// with its template on stderr.
#include <jinja/jinja.hpp>

#include <time.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>

namespace {

using jinja::Value;

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORLEN_FUZZ_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QUORLEN_FUZZ_SANITIZED 1
#endif

// Seconds of CPU time one render may take: about two in a plain build, where the work bound
// ends a render within a few seconds. Under the sanitizers and libFuzzer's coverage tracing a
// tight template loop runs a few hundred times slower than plain (100 000 iterations of an
// empty `if` take about 20 s), so there the limit only catches renders that would take minutes
// plain. QUORLEN_FUZZ_CPU_SECONDS overrides it.
double cpu_limit() {
  if (const char* s = std::getenv("QUORLEN_FUZZ_CPU_SECONDS")) return std::atof(s);
#ifdef QUORLEN_FUZZ_SANITIZED
  return 100.0;
#else
  return 2.0;
#endif
}

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

std::string repeated(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Long values as a caller binds them: a long text, a needle that nearly matches it everywhere,
// non-ASCII text whose case changes are costly, many references to one long text, a long map.
// Built once: values are immutable and every render reads them only.
const Value& context() {
  static const Value value = [] {
    Value long_text = Value::from_string(std::string(1 << 20, 'a'));
    std::vector<Value> many(1000, long_text);
    std::vector<std::pair<std::string, Value>> keys;
    for (int i = 0; i < 1000; ++i) keys.emplace_back("k" + std::to_string(i), Value::from_int(i));
    Value deep = Value::from_int(0);
    for (int i = 0; i < 40; ++i) deep = Value::from_seq({deep, Value::from_string("Σ")});
    return Value::from_map({
        {"s", long_text},
        {"n", Value::from_string(std::string(1000, 'a') + "b")},
        {"u", Value::from_string(repeated("ΐΣé ", 100000))},
        {"l", Value::from_seq(std::move(many))},
        {"m", Value::from_map(std::move(keys))},
        {"d", deep},
        {"i", Value::from_int(-3)},
        {"f", Value::from_float(0.5)},
        {"big", Value::from_uint(18446744073709551615ull)},
        {"t", Value::from_bool(true)},
        {"z", Value::none()},
    });
  }();
  return value;
}

constexpr std::array kNames = {"s", "n", "u", "l", "m", "d", "i", "f", "big", "t", "z",
                               "x", "y", "v0", "v1", "ns.a", "loop.index", "loop"};
constexpr std::array kLiterals = {
    "0", "1", "-1", "2", "3", "7", "1000", "100000", "1000000", "9223372036854775807", "0.5",
    "1e308", "''", "'a'", "'ab'", "'A'", "'ß'", "'Σ'", "'é'", "'%s'", "'{}'", "'{0:>100000}'",
    "'%c'", "','", "' '", "'.'", "'a.b'", "'k1'", "true", "false", "none", "[]", "{}",
    "('a', 'b')"};
// Long values built inside the template.
constexpr std::array kBuilders = {
    "('x' * 1000000)", "('ab' * 500000)", "('Σ' * 400000)", "([s] * 100000)", "(range(100000)|list)",
    "([[0] * 1000] * 1000)", "(s ~ 'b')", "(n * 1000)", "(u|upper)", "(l|join)", "([m] * 1000)",
    "({s: 1, s ~ '': 2})", "(range(100000)|map('string')|list)"};
constexpr std::array kFilters = {
    "length", "count", "first", "last", "min", "max", "sort", "dictsort", "items", "reverse",
    "join", "list", "batch", "slice", "sum", "unique", "chain", "zip", "round", "abs", "int",
    "float", "bool", "select", "reject", "selectattr", "rejectattr", "map", "groupby", "attr",
    "default", "safe", "escape", "string", "lower", "upper", "capitalize", "title", "replace",
    "trim", "split", "lines", "indent", "format", "pprint"};
constexpr std::array kTests = {
    "boolean", "none", "true", "false", "safe", "escaped", "string", "number", "integer",
    "float", "mapping", "odd", "even", "lower", "upper", "sequence", "iterable", "divisibleby",
    "startingwith", "endingwith", "sameas", "in", "filter", "test", "defined", "undefined",
    "eq", "ne", "lt", "le", "gt", "ge"};
constexpr std::array kMethods = {
    "upper", "lower", "title", "capitalize", "strip", "lstrip", "rstrip", "split", "startswith",
    "endswith", "replace", "format", "items", "keys", "values", "get", "index", "count",
    "changed", "cycle"};
constexpr std::array kOperators = {" + ", " - ", " * ", " / ", " // ", " % ", " ** ", " ~ ",
                                   " == ", " != ", " < ", " <= ", " > ", " >= ", " in ",
                                   " not in ", " and ", " or "};

// Reads choices from the input; past its end every choice is the first one.
class Choices {
 public:
  Choices(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::size_t pick(std::size_t n) { return at_ < size_ ? data_[at_++] % n : 0; }
  template <typename Array>
  const char* one_of(const Array& a) { return a[pick(a.size())]; }
  bool done() const { return at_ >= size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Joins the parts in order. The parts of a braced list are evaluated left to right, while the
// operands of `a + b` may be evaluated in either order: with `+`, one input gives different
// templates under different compilers, and a finding would not replay in the other build.
std::string cat(std::initializer_list<std::string> parts) {
  std::string out;
  for (const std::string& part : parts) out += part;
  return out;
}

class Generator {
 public:
  explicit Generator(Choices& c) : c_(c) {}

  std::string expr(int depth) {
    if (depth <= 0 || c_.done()) return atom();
    switch (c_.pick(12)) {
      case 0: return atom();
      case 1: return cat({"(", expr(depth - 1), c_.one_of(kOperators), expr(depth - 1), ")"});
      case 2: return cat({c_.pick(2) ? "(not " : "(-", expr(depth - 1), ")"});
      case 3: return cat({expr(depth - 1), "|", c_.one_of(kFilters), args(depth - 1)});
      case 4: return cat({"(", expr(depth - 1), " is ", c_.one_of(kTests), args(depth - 1), ")"});
      case 5: return cat({expr(depth - 1), ".", c_.one_of(kMethods), args(depth - 1, true)});
      case 6: return cat({expr(depth - 1), "[", expr(depth - 1), "]"});
      case 7: {
        std::string slice = cat({expr(depth - 1), "["});
        if (c_.pick(2)) slice += expr(depth - 1);
        slice += ":";
        if (c_.pick(2)) slice += expr(depth - 1);
        if (c_.pick(2)) slice += cat({":", expr(depth - 1)});
        return slice + "]";
      }
      case 8: {
        const char* open = c_.pick(2) ? "[" : "(";
        std::string out = open;
        for (std::size_t n = c_.pick(4); n > 0; --n) out += expr(depth - 1) + ", ";
        return out + (open[0] == '[' ? "]" : "None)");
      }
      case 9: return cat({"{", expr(depth - 1), ": ", expr(depth - 1), "}"});
      case 10:
        return cat({"(", expr(depth - 1), " if ", expr(depth - 1), " else ", expr(depth - 1), ")"});
      default: return c_.one_of(kBuilders);
    }
  }

  std::string body(int depth) {
    std::string out;
    for (std::size_t n = 1 + c_.pick(3); n > 0 && !c_.done(); --n) {
      switch (depth <= 0 ? c_.pick(3) : c_.pick(6)) {
        case 0: out += cat({"{{ ", expr(4), " }}"}); break;
        case 1: out += cat({"{% set v", std::to_string(c_.pick(2)), " = ", expr(4), " %}"}); break;
        case 2: out += cat({"{% set ns.a = ", expr(3), " %}"}); break;
        case 3:
          out += cat({"{% for ", c_.pick(2) ? "x" : "y", " in ", loop_source(), " %}",
                      body(depth - 1), "{% endfor %}"});
          break;
        case 4:
          out += cat({"{% if ", expr(3), " %}", body(depth - 1), "{% else %}", body(depth - 1),
                      "{% endif %}"});
          break;
        default: out += "text "; break;
      }
    }
    return out;
  }

 private:
  std::string atom() {
    switch (c_.pick(4)) {
      case 0: return c_.one_of(kNames);
      case 1: return c_.one_of(kBuilders);
      default: return c_.one_of(kLiterals);
    }
  }

  std::string args(int depth, bool call = false) {
    std::size_t n = c_.pick(4);
    if (n == 0 && !call) return "";
    std::string out = "(";
    for (std::size_t i = 0; i < n; ++i) {
      if (i) out += ", ";
      out += c_.pick(3) == 0 ? std::string(c_.one_of(kLiterals)) : expr(depth);
    }
    return out + ")";
  }

  std::string loop_source() {
    switch (c_.pick(4)) {
      case 0: return "range(100000)";
      case 1: return "range(" + std::string(c_.one_of(kLiterals)) + ")";
      case 2: return "l";
      default: return expr(3);
    }
  }

  Choices& c_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 512) return 0;  // a template per few hundred choices is plenty
  Choices choices(data, size);
  Generator gen(choices);
  std::string source = "{% set ns = namespace(a=0) %}" + gen.body(3);
  jinja::Environment env;
  if (!env.add_template("cost", source)) return 0;
  auto tpl = env.get_template("cost");
  if (!tpl) return 0;
  const double start = cpu_seconds();
  auto out = (*tpl)->render(context());
  const double spent = cpu_seconds() - start;
  if (spent > cpu_limit()) {
    std::fprintf(stderr, "render took %.1f s of CPU time:\n%s\n", spent, source.c_str());
    std::abort();
  }
  if (!out) (void)out.error().full_text();
  return 0;
}
