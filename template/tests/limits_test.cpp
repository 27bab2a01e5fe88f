// No template and no value may exhaust the stack, memory or time: each bound fails cleanly.
#include "support.hpp"

#include <pthread.h>
#include <sys/resource.h>

namespace jinja::testing {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct Case {
  std::string label;
  std::string source;
  std::string expected;  // "ok:..." or "err:..."
  friend std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.label; }
};

class Limit : public ::testing::TestWithParam<Case> {};

TEST_P(Limit, FailsAsAnEngineError) {
  EXPECT_EQ(outcome(GetParam().source), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Parser, Limit,
    ::testing::Values(
        Case{"parentheses within bound", "{{ " + repeat("(", 60) + "1" + repeat(")", 60) + " }}",
             "ok:1"},
        Case{"parentheses", "{{ " + repeat("(", 5000) + "1" + repeat(")", 5000) + " }}",
             "err:syntax error: template is nested too deeply (in t:1)"},
        Case{"lists", "{{ " + repeat("[", 5000) + " }}",
             "err:syntax error: template is nested too deeply (in t:1)"},
        Case{"negations", "{{ " + repeat("not ", 5000) + "1 }}",
             "err:syntax error: template is nested too deeply (in t:1)"},
        Case{"unary minus", "{{ " + repeat("-", 5000) + "1 }}",
             "err:syntax error: template is nested too deeply (in t:1)"},
        Case{"blocks", repeat("{% if true %}", 5000),
             "err:syntax error: template is nested too deeply (in t:1)"},
        Case{"operator chain", "{{ 1" + repeat(" + 1", 5000) + " }}",
             "err:syntax error: expression is nested too deeply (in t:1)"},
        Case{"filter chain", "{{ 1" + repeat("|string", 5000) + " }}",
             "err:syntax error: expression is nested too deeply (in t:1)"},
        Case{"attribute chain", "{{ a" + repeat(".b", 5000) + " }}",
             "err:syntax error: expression is nested too deeply (in t:1)"},
        Case{"conditional expression chain", "{{ " + repeat("1 if 1 else ", 20000) + "1 }}",
             "err:syntax error: template is nested too deeply (in t:1)"},
        Case{"bracketed set target", "{% set " + repeat("(", 10000) + "a" + repeat(")", 10000) + " = 1 %}",
             "err:syntax error: template is nested too deeply (in t:1)"},
        Case{"bracketed loop target",
             "{% for " + repeat("(", 10000) + "a" + repeat(")", 10000) + " in [1] %}{% endfor %}",
             "err:syntax error: template is nested too deeply (in t:1)"},
        Case{"bracketed with target",
             "{% with " + repeat("(", 10000) + "a" + repeat(")", 10000) + " = 1 %}{% endwith %}",
             "err:syntax error: template is nested too deeply (in t:1)"},
        // An elif chain is not nesting: any length parses, renders and is analysed.
        Case{"long elif chain", "{% if n == 0 %}a" + repeat("{% elif n == 0 %}b", 50000) +
                                    "{% elif n == 3 %}c{% else %}d{% endif %}",
             "ok:c"},
        Case{"long elif chain, undefined late condition",
             "{% if n == 0 %}a" + repeat("{% elif n == 0 %}b", 50000) + "{% elif y %}c{% endif %}",
             "err:undefined value (in t:1)"}));

INSTANTIATE_TEST_SUITE_P(
    Render, Limit,
    ::testing::Values(
        Case{"endless recursive loop",
             "{% for x in [1] recursive %}{{ loop([1]) }}{% endfor %}",
             "err:limit exceeded: recursion limit exceeded (in t:1)"},
        Case{"range", "{{ range(100001) }}", "err:limit exceeded: range has too many elements (in t:1)"},
        Case{"range of huge span", "{{ range(-9223372036854775807, 9223372036854775807) }}",
             "err:limit exceeded: range has too many elements (in t:1)"},
        Case{"largest range", "{{ range(100000)|length }}", "ok:100000"},
        Case{"string repetition", "{{ 'ab' * 100000000 }}",
             "err:limit exceeded: string repetition is too long (in t:1)"},
        Case{"sequence repetition", "{{ [1, 2] * 10000000 }}",
             "err:limit exceeded: sequence repetition is too long (in t:1)"},
        Case{"doubling a string",
             "{% set ns = namespace(s='xxxxxxxx') %}{% for i in range(40) %}"
             "{% set ns.s = ns.s ~ ns.s %}{% endfor %}",
             "err:limit exceeded: string is too long (in t:1)"},
        Case{"output", "{% for i in range(70000) %}{{ 'x' * 1000 }}{% endfor %}",
             "err:limit exceeded: output is too long (in t:1)"},
        Case{"nesting through a namespace",
             "{% set ns = namespace(v=[]) %}{% for i in range(100000) %}{% set ns.v = [ns.v] %}"
             "{% endfor %}",
             "err:limit exceeded: value is nested too deeply (in t:1)"},
        Case{"nesting through sets", "{% set v = [] %}" + repeat("{% set v = [v] %}", 600),
             "err:limit exceeded: value is nested too deeply (in t:1)"},
        Case{"doubling through sets", "{% set v = [] %}" + repeat("{% set v = [v, v] %}", 60) +
                                          "{{ v == v }}{{ v }}",
             "err:limit exceeded: value is too large (in t:1)"},
        Case{"doubling through a namespace",
             "{% set ns = namespace(v=[1]) %}{% for i in range(64) %}{% set ns.v = [ns.v, ns.v] %}"
             "{% endfor %}",
             "err:limit exceeded: value is too large (in t:1)"},
        Case{"a namespace holding itself", "{% set ns = namespace() %}{% set ns.me = [ns] %}",
             "err:invalid operation: a namespace cannot hold a namespace (in t:1)"},
        // A loop owns its items and what `changed` keeps: neither may come to hold the loop.
        Case{"a loop keeping itself", "{% for x in [1, 2] %}{{ loop.changed(loop) }}{% endfor %}",
             "err:invalid operation: loop.changed cannot keep the loop itself (in t:1)"},
        Case{"a loop keeping itself in a map",
             "{% for x in [1] %}{{ loop.changed(x, {'l': loop}) }}{% endfor %}",
             "err:invalid operation: loop.changed cannot keep the loop itself (in t:1)"},
        Case{"a loop keeping a namespace that holds it",
             "{% set ns = namespace() %}{% for x in [1] %}{% set ns.l = loop %}"
             "{{ loop.changed(ns) }}{% endfor %}",
             "err:invalid operation: loop.changed cannot keep the loop itself (in t:1)"},
        Case{"a loop held by one of its items",
             "{% set ns = namespace() %}{% for a in [ns] %}{% set ns.l = loop %}{% endfor %}",
             "err:invalid operation: a namespace cannot hold a loop over itself (in t:1)"},
        Case{"a loop held in a list by one of its items",
             "{% set ns = namespace() %}{% for a in [ns] %}{% set ns.l = [1, [loop]] %}{% endfor %}",
             "err:invalid operation: a namespace cannot hold a loop over itself (in t:1)"},
        Case{"a loop over a loop over the namespace",
             "{% set ns = namespace() %}{% for a in [ns] %}{% for b in [loop] %}"
             "{% set ns.l = loop %}{% endfor %}{% endfor %}",
             "err:invalid operation: a namespace cannot hold a loop over itself (in t:1)"},
        Case{"a namespace kept by changed, then given the loop",
             "{% set ns = namespace() %}{% for x in [1] %}{{ loop.changed(ns) }}"
             "{% set ns.l = loop %}{% endfor %}",
             "err:invalid operation: a namespace cannot hold a loop over itself (in t:1)"},
        Case{"what a loop may keep and give",
             "{% set ns = namespace() %}{% for x in [1, 1, 2] %}{{ loop.changed(x, ns) }}"
             "{% set ns.i = loop.index %}{% endfor %}{{ ns.i }}",
             "ok:TrueFalseTrue3"},
        Case{"nested loops",
             "{% for i in range(100000) %}{% for j in range(100000) %}{% endfor %}{% endfor %}",
             "err:limit exceeded: too many loop iterations (in t:1)"},
        // The characters of a string are a list like any other.
        Case{"a string as a list", "{{ ('ab' * 600000)|list|length }}",
             "err:limit exceeded: sequence is too long (in t:1)"},
        Case{"a long string read in place", "{% set s = 'é' * 2000000 %}{{ s[1999999] }}{{ s[-2:] }}"
                                            "{{ s[::1000000] }}{{ s|length }}",
             "ok:ééééé2000000"},
        Case{"the most negative step", "{{ 'héllo'[::-9223372036854775807 - 1] }}", "ok:o"},
        // Each step within its own bounds, but repeated by loops until the work adds up.
        Case{"scanning a long string in a loop",
             "{% set s = 'x' * 8000000 %}{% for i in range(100000) %}{% if 'y' in s %}{% endif %}"
             "{% endfor %}",
             "err:limit exceeded: the render does too much work (in t:1)"},
        Case{"indexing a long string in a loop",
             "{% set s = 'é' * 600000 %}{% for i in range(100000) %}{% set c = s[i] %}{% endfor %}",
             "err:limit exceeded: the render does too much work (in t:1)"},
        Case{"copying a long string in a loop",
             "{% set s = 'x' * 8000000 %}{% for i in range(100000) %}{% set t = s ~ 'a' %}"
             "{% endfor %}",
             "err:limit exceeded: the render does too much work (in t:1)"},
        Case{"sorting a long list in a loop",
             "{% set l = range(100000)|list %}{% for i in range(100000) %}{% set t = l|sort %}"
             "{% endfor %}",
             "err:limit exceeded: the render does too much work (in t:1)"},
        Case{"joining a long list in a loop",
             "{% set l = range(100000)|list %}{% for i in range(100000) %}{% set t = l|join %}"
             "{% endfor %}",
             "err:limit exceeded: the render does too much work (in t:1)"},
        // Large but reasonable work stays within the bound.
        Case{"building a string piece by piece",
             "{% set ns = namespace(s='') %}{% for i in range(20000) %}"
             "{% set ns.s = ns.s ~ 'abcdefghij' %}{% endfor %}{{ ns.s|length }}",
             "ok:200000"},
        Case{"a long list walked with its length at hand",
             "{% set l = range(100000)|list %}{% for x in l %}{% if loop.index == l|length %}"
             "{{ x }}{% endif %}{% endfor %}",
             "ok:99999"}));

// Whatever a render builds, its output is well-formed UTF-8 or the render fails.
INSTANTIATE_TEST_SUITE_P(
    Text, Limit,
    ::testing::Values(
        Case{"printf %c of a surrogate", "{{ '%c'|format(55296) }}",
             "err:invalid operation: %c requires a Unicode scalar value, not a surrogate (in t:1)"},
        Case{"format c of the last surrogate", "{{ '{:c}'.format(57343) }}",
             "err:invalid operation: %c requires a Unicode scalar value, not a surrogate (in t:1)"},
        Case{"printf %c past the last code point", "{{ '%c'|format(1114112) }}",
             "err:invalid operation: %c requires an integer or a single character (in t:1)"},
        Case{"%c on each side of the surrogates", "{{ '%c%c'|format(55295, 57344) }}",
             "ok:\xed\x9f\xbf\xee\x80\x80"}));

TEST(Text, MalformedTextFromTheContextFailsTheRender) {
  for (std::string bad : {"\xed\xa0\x80", "\xc0\xaf", "a\xe2\x82", "\xf4\x90\x80\x80", "\xff"}) {
    auto context = Value::from_map({{"s", Value::from_string(bad)}});
    EXPECT_EQ(outcome("<{{ s }}>", context),
              "err:invalid operation: the output is not valid UTF-8 (in t:1)") << bad;
    EXPECT_EQ(outcome("{{ s|length > 0 }}", context), "ok:True") << bad;
  }
  auto good = Value::from_map({{"s", Value::from_string("\x7f\xc2\x80\xef\xbf\xbf\xf4\x8f\xbf\xbf")}});
  EXPECT_EQ(outcome("{{ s }}", good), "ok:\x7f\xc2\x80\xef\xbf\xbf\xf4\x8f\xbf\xbf");
}

// The check skips runs of ASCII in blocks of several sizes: a character is found wherever a
// run ends, at each block's edges and past the last whole block.
TEST(Text, TextAfterRunsOfAsciiIsCheckedWhereverTheRunEnds) {
  for (std::size_t run : {1, 7, 8, 15, 16, 17, 31, 63, 64, 65, 79, 80, 127, 128, 130}) {
    const std::string ascii(run, 'a');
    for (const auto& [piece, valid] : {std::pair<std::string, bool>{"\xc0\xaf", false},
                                       {"\xed\xa0\x80", false},
                                       {"\xe2\x82", false},
                                       {"\xc3\xa9", true},
                                       {"\xf0\x9f\x99\x82", true}}) {
      for (const std::string& text : {ascii + piece, ascii + piece + ascii}) {
        auto context = Value::from_map({{"s", Value::from_string(text)}});
        EXPECT_EQ(outcome("{{ s }}", context),
                  valid ? "ok:" + text
                        : "err:invalid operation: the output is not valid UTF-8 (in t:1)")
            << run << " ASCII bytes, then " << text.size() - run << " more";
      }
    }
  }
}

}  // namespace
}  // namespace jinja::testing

namespace jinja::testing {
namespace {

// A caller's interrupt check is asked while a render works, and stops it when it says so.
TEST(Interrupt, TheCallersCheckStopsALongRender) {
  Environment env;
  ASSERT_TRUE(env.add_template("t", "{% for i in range(100000) %}{% for j in range(100) %}"
                                    "{% set x = j * 2 %}{% endfor %}{% endfor %}"));
  const Template* tpl = *env.get_template("t");
  int asked = 0;
  RenderOptions stop_on_third{.interrupted = [&] { return ++asked == 3; }};
  auto r = tpl->render(Value::from_map({}), stop_on_third);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "interrupted: the caller stopped the render (in t:1)");
  EXPECT_EQ(asked, 3);

  RenderOptions never{.interrupted = [&] {
    ++asked;
    return false;
  }};
  ASSERT_TRUE(env.add_template("short", "{% for i in range(100000) %}{% endfor %}done"));
  asked = 0;
  EXPECT_EQ((*env.get_template("short"))->render(Value::from_map({}), never), "done");
  EXPECT_GT(asked, 10);  // an empty loop body still reaches the check
}

// One print can be far larger than the value printed and take a long time on its own: it is
// charged as it goes, so the check is asked during the print, not only before and after it.
TEST(Interrupt, ALongPrintAsksTheCheckAsItGoes) {
  const Value context = Value::from_map({{"l", Value::from_seq(std::vector<Value>(
                                                   1'000'000, Value::from_int(7)))}});
  for (const char* source :
       {"{{ [l] * 8 }}", "{{ ([l] * 8)|string|length }}", "{{ ([l] * 4)|pprint|length }}",
        "{{ '%r'|format([l] * 8)|length }}", "{{ '{!s}'.format({'k': [l] * 8})|length }}",
        "{{ [l, l]|join(',')|length }}",
        "{% set ns = namespace(a=[l] * 8) %}{{ ns }}"}) {
    SCOPED_TRACE(source);
    Environment env;
    ASSERT_TRUE(env.add_template("t", source));
    const Template* tpl = *env.get_template("t");
    int asked = 0;
    RenderOptions count{.interrupted = [&] {
      ++asked;
      return false;
    }};
    ASSERT_TRUE(tpl->render(context, count));
    EXPECT_GT(asked, 20);

    RenderOptions stop_on_third{.interrupted = [&] { return ++asked == 3; }};
    asked = 0;
    auto r = tpl->render(context, stop_on_third);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Interrupted);
  }
}

}  // namespace
}  // namespace jinja::testing

namespace jinja::testing {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Runs `f` with about `bytes` of this thread's stack already in use, as a caller deep in its own
// calls would.
template <class F>
void with_stack_used(std::size_t bytes, const F& f) {
  volatile char pad[16 << 10];
  pad[0] = 0;
  if (bytes > sizeof pad) {
    with_stack_used(bytes - sizeof pad, f);
  } else {
    f();
  }
  pad[1] = pad[0];  // keeps the frame (and the call above it) in place
}

// A recursive loop over a list nested 300 deep: more levels than a short stack has room for.
std::expected<std::string, Error> render_deep_recursive_loop() {
  Value deep = Value::from_seq({});
  for (int i = 0; i < 300; ++i) deep = Value::from_seq({deep});
  Environment env;
  // With little room left the compile may be the one to stop (sanitized builds' frames are
  // larger): its error is the answer then.
  if (auto added = env.add_template("t", "{% for x in d recursive %}{{ loop(x) }}{% endfor %}");
      !added) {
    return std::unexpected(std::move(added.error()));
  }
  return (*env.get_template("t"))->render(Value::from_map({{"d", deep}}));
}

// On the main thread the room is counted from the top of its stack, not from where the engine
// was called: a caller already 1 MiB deep, under a 2 MiB stack limit, must get a clean error
// from a render that recurses further than what is left, not run off the stack's end.
TEST(StackRoom, TheMainThreadCountsFromTheTopOfItsStack) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_STACK, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = std::size_t{2} << 20;
  ASSERT_EQ(setrlimit(RLIMIT_STACK, &small), 0);
  std::expected<std::string, Error> out;
  with_stack_used(std::size_t{1} << 20, [&] { out = render_deep_recursive_loop(); });
  ASSERT_EQ(setrlimit(RLIMIT_STACK, &saved), 0);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, ErrorKind::LimitExceeded);
}

// The stack is measured only once a render nests deeper than a few frames; a caller that has
// left the engine little more than that must still get a clean error, not a crash, from a
// render that recurses without end. Runs on a thread with a 256 KiB stack of which all but
// about 80 KiB is already used.
TEST(StackRoom, AThreadWithLittleRoomLeftStopsCleanly) {
  struct Run {
    std::expected<std::string, Error> out;
    static void* body(void* self) {
      auto& run = *static_cast<Run*>(self);
      with_stack_used(std::size_t{176} << 10, [&] { run.out = render_deep_recursive_loop(); });
      return nullptr;
    }
  } run;
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, std::size_t{256} << 10), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, &Run::body, &run), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
  ASSERT_FALSE(run.out);
  if (kSanitized && run.out.error().kind == ErrorKind::SyntaxError) {
    // The compile, whose frames a sanitizer enlarges, ran out of room first: a clean stop too.
    EXPECT_EQ(run.out.error().full_text(), "syntax error: template is nested too deeply (in t:1)");
  } else {
    EXPECT_EQ(run.out.error().kind, ErrorKind::LimitExceeded) << run.out.error().full_text();
  }
}

}  // namespace
}  // namespace jinja::testing
