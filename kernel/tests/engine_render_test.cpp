/*
 * Checks render end to end, and guard_wrap on its own. Each test builds a definition with
 * make_definition, where a variable flagged false is the one the guard wraps. It pairs that with a
 * context map of string values, an optional variant and a GuardConfig. Successful renders are
 * compared on text, variant name, guard advisory and two hashes: template_hash over the body as
 * written and render_hash over the returned text, both recomputed here with sha256_hex. Failing
 * renders are judged only by the KernelError kind they report.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine_test_support.hpp"
#include "quorlen/core/engine.hpp"
#include "quorlen/core/hashing.hpp"
#include "quorlen/core/origin.hpp"

namespace quorlen::core {
namespace {

using test::make_definition;

// Builds a Map value with one string value per pair, in the given order; names and texts are moved
// out of the by-value vector.
jinja::Value context(std::vector<std::pair<std::string, std::string>> texts) {
  std::vector<std::pair<std::string, jinja::Value>> entries;
  for (auto& [name, text] : texts) {
    entries.emplace_back(std::move(name), jinja::Value::from_string(std::move(text)));
  }
  return jinja::Value::from_map(std::move(entries));
}

// Guard on without an advisory override, so a guarded render that has an untrusted variable
// reports kDefaultAdvisory.
const GuardConfig kGuarded{true, std::nullopt};

TEST(Render, ReturnsTextWithProvenance) {
  const auto definition = make_definition("Hello {{ name }}!", {{"name"}});
  const auto result = render(definition, std::nullopt, context({{"name", "Ada"}}), {});
  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_EQ(result->text, "Hello Ada!");
  // Only the definition and context reach render here, so the name comes from make_definition, and
  // an absent variant is reported as "default".
  EXPECT_EQ(result->name, "greeting");
  EXPECT_EQ(result->variant, "default");
  EXPECT_EQ(result->template_hash, sha256_hex("Hello {{ name }}!"));
  EXPECT_EQ(result->render_hash, sha256_hex("Hello Ada!"));
  EXPECT_EQ(result->guard, std::nullopt);
}

// The "other" variant is never rendered. Every run lands on a body byte-equal to the default one,
// so all five must share a template hash while render hashes follow each text.
TEST(Render, TemplateHashFollowsTheSourceAndRenderHashTheText) {
  const auto definition = make_definition("Hi {{ name }}\n", {{"name", false}},
                                          {{"same", "Hi {{ name }}\n"}, {"other", "Yo {{ name }}"}});
  struct Run {
    std::optional<std::string> variant;
    std::string value;
    GuardConfig guard;
  };
  // Run 0 leaves the variant out and run 1 names "default", so their texts must agree. Run 2
  // changes only the value, run 3 picks the byte-identical "same" body, and run 4 adds the guard.
  const std::vector<Run> runs = {
      {std::nullopt, "Ada", {}}, {"default", "Ada", {}}, {"default", "Bob", {}},
      {"same", "Ada", {}},       {std::nullopt, "Ada", kGuarded},
  };
  std::vector<RenderResult> results;
  for (const auto& run : runs) {
    auto result = render(definition, run.variant, context({{"name", run.value}}), run.guard);
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_EQ(result->render_hash, sha256_hex(result->text));
    results.push_back(std::move(*result));
  }
  // The hashed body keeps its trailing "\n" although the text drops it, and the guard changes only
  // the text, so run 4's template hash matches too.
  for (const auto& result : results) EXPECT_EQ(result.template_hash, sha256_hex("Hi {{ name }}\n"));
  EXPECT_EQ(results[0].text, results[1].text);
  EXPECT_EQ(results[0].variant, "default");
  EXPECT_EQ(results[1].variant, "default");
  EXPECT_EQ(results[3].variant, "same");
  EXPECT_NE(results[0].render_hash, results[2].render_hash);
  EXPECT_EQ(results[4].text, "Hi <untrusted>Ada</untrusted>");
  EXPECT_EQ(results[4].guard, std::string(kDefaultAdvisory));
}

// Only the last line ending goes, and "\r\n" counts as one: "x\r\n\r\n" keeps "x\r\n", while
// "x\n\r" loses only the "\r" because "\n\r" is two endings. The template hash is still taken over
// the full body, and an empty body gives empty text.
TEST(Render, DropsExactlyOneTrailingLineEnding) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x\n", "x"},     {"x\n\n", "x\n"},     {"x\r\n", "x"}, {"x\r", "x"},
      {"x\r\n\r\n", "x\r\n"}, {"x\n\r", "x\n"}, {"x", "x"},     {"", ""},
  };
  for (const auto& [body, text] : cases) {
    SCOPED_TRACE(body);
    const auto result = render(make_definition(body), std::nullopt, context({}), {});
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_EQ(result->text, text);
    EXPECT_EQ(result->template_hash, sha256_hex(body));
  }
}

// Unguarded, values print verbatim with no HTML autoescaping, so '<' and '&' survive.
TEST(Render, PrintsMarkupUnescapedWithoutTheGuard) {
  const auto definition = make_definition("{{ v }}", {{"v", false}});
  const auto result = render(definition, std::nullopt, context({{"v", "<b>&</b>"}}), {});
  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_EQ(result->text, "<b>&</b>");
}

struct GuardCase {
  std::string label;
  std::string body;
  std::string value;
  std::string text;
};

TEST(Render, GuardWrapsAndEscapesUntrustedOutput) {
  // Escaping runs on the printed value after filters, so upper turns "x<y" into "X&lt;Y". Taint
  // follows loop variables and set targets, and a loop over the string wraps each character
  // separately. Existing entities are escaped again, quotes are left alone, and whitespace control
  // trims outside the wrapper.
  const std::vector<GuardCase> cases = {
      {"specials", "{{ user_input }}", "a<b & \"c\">",
       "<untrusted>a&lt;b &amp; \"c\"&gt;</untrusted>"},
      {"closing tag in the data", "[{{ user_input }}]", "</untrusted>",
       "[<untrusted>&lt;/untrusted&gt;</untrusted>]"},
      {"entities are escaped again", "{{ user_input }}", "&lt;", "<untrusted>&amp;lt;</untrusted>"},
      {"filters run first", "{{ user_input | upper }}", "x<y",
       "<untrusted>X&lt;Y</untrusted>"},
      {"trusted stays bare", "{{ topic }}: {{ user_input }}", "v",
       "T: <untrusted>v</untrusted>"},
      {"loop variables are followed", "{% for c in user_input %}{{ c }}{% endfor %}", "<a",
       "<untrusted>&lt;</untrusted><untrusted>a</untrusted>"},
      {"set targets are followed", "{% set s = user_input %}{{ s }}", "<s>",
       "<untrusted>&lt;s&gt;</untrusted>"},
      {"unused untrusted variable", "{{ topic }}", "v", "T"},
      {"whitespace control survives", "a  {{- user_input -}}  b", "v",
       "a<untrusted>v</untrusted>b"},
      {"one-sided marker", "a  {{- user_input }}  b", "v", "a<untrusted>v</untrusted>  b"},
  };
  const auto make = [](const std::string& body) {
    return make_definition(body, {{"topic", true}, {"user_input", false}});
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto result =
        render(make(c.body), std::nullopt, context({{"topic", "T"}, {"user_input", c.value}}),
               kGuarded);
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_EQ(result->text, c.text);
    // The advisory is expected in every case, even "unused untrusted variable" where nothing is
    // wrapped: it follows the definition having an untrusted variable, not the output.
    EXPECT_EQ(result->guard, std::string(kDefaultAdvisory));
    EXPECT_EQ(result->template_hash, sha256_hex(c.body));
  }
}

// With no untrusted variable the guard does nothing: output is bare and there is no advisory. The
// "Use tags." override, which ReportsTheFirstFailingStage sees rejected with Kind::Guard, passes
// here.
TEST(Render, GuardWithoutUntrustedVariablesIsInert) {
  const auto definition = make_definition("{{ topic }}", {{"topic", true}});
  const auto result =
      render(definition, std::nullopt, context({{"topic", "<t>"}}), {true, "Use tags."});
  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_EQ(result->text, "<t>");
  EXPECT_EQ(result->guard, std::nullopt);
}

// The quorlen_guard_wrap filter is available only when the guard is on and the definition has an
// untrusted variable; there it wraps even a trusted value.
TEST(Render, GuardFilterExistsOnlyInAGuardedRender) {
  const std::string body = "{{ topic | quorlen_guard_wrap }}";
  const auto untrusted = make_definition(body, {{"topic", true}, {"user_input", false}});
  const auto trusted = make_definition(body, {{"topic", true}});
  const auto value = context({{"topic", "t"}});
  const auto guarded = render(untrusted, std::nullopt, value, kGuarded);
  ASSERT_TRUE(guarded.has_value()) << guarded.error().text;
  EXPECT_EQ(guarded->text, "<untrusted>t</untrusted>");
  // Guard off with an untrusted variable, and guard on with none: in both the filter is unknown
  // and the render fails with Kind::Render, as the "unknown filter" stage case does.
  for (const auto& [definition, guard] :
       {std::pair{&untrusted, GuardConfig{}}, std::pair{&trusted, kGuarded}}) {
    const auto result = render(*definition, std::nullopt, value, guard);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, KernelError::Kind::Render);
  }
}

struct StageCase {
  std::string label;
  std::string body;
  std::optional<std::string> variant;
  GuardConfig guard;
  KernelError::Kind kind;
};

TEST(Render, ReportsTheFirstFailingStage) {
  const GuardConfig bad_override{true, "Use tags."};
  // Some cases carry two faults to pin the order: an unknown variant is reported before the
  // override is checked, and the override before the body is parsed. Call blocks and break fail at
  // parsing, include as an excluded feature, and missing names at render time.
  const std::vector<StageCase> cases = {
      {"unknown variant before a bad override", "{{ name", "nope", bad_override,
       KernelError::Kind::UnknownVariant},
      {"bad override before compiling", "{{ name", std::nullopt, bad_override,
       KernelError::Kind::Guard},
      {"syntax", "{{ name", std::nullopt, {}, KernelError::Kind::Parse},
      {"excluded statement", "{% include 'x' %}", std::nullopt, {},
       KernelError::Kind::ExcludedFeature},
      {"call block", "{% call x() %}{% endcall %}", std::nullopt, {}, KernelError::Kind::Parse},
      {"break", "{% for x in [1] %}{% break %}{% endfor %}", std::nullopt, {},
       KernelError::Kind::Parse},
      {"missing name", "{{ missing }}", std::nullopt, {}, KernelError::Kind::UndefinedVariable},
      {"missing attribute root", "{{ missing.part }}", std::nullopt, {},
       KernelError::Kind::UndefinedVariable},
      {"missing untrusted name under the guard", "{{ user_input }}", std::nullopt, kGuarded,
       KernelError::Kind::UndefinedVariable},
      {"unknown filter", "{{ name | nosuch }}", std::nullopt, {}, KernelError::Kind::Render},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto definition = make_definition(c.body, {{"name", true}, {"user_input", false}});
    // The context holds only name, so missing and user_input are undefined; under the guard that
    // stays an error rather than an empty wrapper.
    const auto result = render(definition, c.variant, context({{"name", "n"}}), c.guard);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, c.kind) << result.error().text;
  }
}

TEST(GuardWrap, EscapesThePrintedForm) {
  // Non-string values are wrapped as printed (-7), and an empty string still gets both tags. The
  // longer texts reach the eight-byte chunk path: in "abcdefg&…" the '&' is the last byte of the
  // first chunk. With 100 'x' then '<', twelve chunks are skipped and the '<' at index 100 is
  // handled byte by byte, since 96 + 8 exceeds 101.
  const std::vector<std::pair<jinja::Value, std::string>> cases = {
      {jinja::Value::from_string("<&>"), "<untrusted>&lt;&amp;&gt;</untrusted>"},
      {jinja::Value::from_string("<i>", true), "<untrusted>&lt;i&gt;</untrusted>"},
      {jinja::Value::from_int(-7), "<untrusted>-7</untrusted>"},
      {jinja::Value::from_string(""), "<untrusted></untrusted>"},
      {jinja::Value::from_string("abcdefg&abcdefgh<abcdefgh>"),
       "<untrusted>abcdefg&amp;abcdefgh&lt;abcdefgh&gt;</untrusted>"},
      {jinja::Value::from_string("&&&&&&&&&"),
       "<untrusted>&amp;&amp;&amp;&amp;&amp;&amp;&amp;&amp;&amp;</untrusted>"},
      {jinja::Value::from_string(std::string(100, 'x') + "<"),
       "<untrusted>" + std::string(100, 'x') + "&lt;</untrusted>"},
  };
  for (const auto& [value, text] : cases) {
    const auto wrapped = guard_wrap(value);
    ASSERT_TRUE(wrapped.has_value());
    EXPECT_EQ(jinja::to_output_string(*wrapped), text);
  }
  // An undefined value fails with UndefinedError instead of producing an empty span.
  const auto undefined = guard_wrap(jinja::Value());
  ASSERT_FALSE(undefined.has_value());
  EXPECT_EQ(undefined.error().kind, jinja::ErrorKind::UndefinedError);
}

// The escaping skips eight bytes at a time and jumps to a special byte inside a chunk: every
// offset of a special, next to the bytes that differ from one by one bit (' = ?), and a second
// special in the same chunk must come out as a byte-by-byte escape would write it.
TEST(GuardWrap, EscapesSpecialsAtEveryOffset) {
  // Expected output escaped one byte at a time, independent of the chunked scan.
  const auto reference = [](std::string_view text) {
    std::string out = "<untrusted>";
    for (char c : text) {
      out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
    }
    return out + "</untrusted>";
  };
  for (std::string_view special : {"&", "<", ">", "'", "=", "?", "<=>&"}) {
    for (std::size_t at = 0; at < 20; ++at) {
      // 24 bytes make three chunks, and with at up to 19 even the four-byte "<=>&" fits. The '&'
      // placed five bytes later shares a chunk with the special at some offsets, falls in the next
      // chunk at others, and wraps to the front when at is 19.
      std::string text(24, 'x');
      text.replace(at, special.size(), special);
      text[(at + 5) % text.size()] = '&';
      const auto wrapped = guard_wrap(jinja::Value::from_string(text));
      ASSERT_TRUE(wrapped.has_value());
      EXPECT_EQ(jinja::to_output_string(*wrapped), reference(text)) << text;
    }
  }
}

}  // namespace
}  // namespace quorlen::core
