// Taint tracking: what an environment with a tainted-output writer marks and how it prints.
#include <gtest/gtest.h>
#include <jinja/jinja.hpp>

#include <string>
#include <string_view>

#include "support.hpp"

namespace jinja::testing {
namespace {

Value seq(std::vector<Value> items) { return Value::from_seq(std::move(items)); }
Value map(std::vector<std::pair<std::string, Value>> entries) {
  return Value::from_map(std::move(entries));
}

// `u`, `docs`, `meta`, `pair` and `tree` come from an untrusted source; `t` and `n` do not.
Value context(bool mark) {
  const auto taint = [&](Value v) { return mark ? v.tainted() : v; };
  return map({
      {"u", taint(str("u"))},
      {"t", str("t")},
      {"n", num(2)},
      {"docs", taint(seq({map({{"c", str("a")}}), map({{"c", str("b")}})}))},
      {"meta", taint(map({{"k", str("v")}}))},
      {"pair", taint(seq({str("p"), str("q")}))},
      {"tree", taint(seq({map({{"v", str("a")}, {"k", seq({map({{"v", str("b")}})})}})}))},
  });
}

// Renders with a writer that brackets tainted output; with `track` false no writer is set.
std::string render(std::string_view source, bool track, bool mark = true) {
  Environment env;
  if (track) {
    env.set_tainted_output([](std::string& out, const Value& v) -> std::expected<void, Error> {
      out += "[" + to_output_string(v) + "]";
      return {};
    });
  }
  if (auto r = env.add_template("t", std::string(source)); !r) return "err:" + r.error().full_text();
  auto out = (*env.get_template("t"))->render(context(mark));
  return out ? *out : "err:" + out.error().full_text();
}

struct TaintCase {
  std::string_view source;
  std::string_view expected;
  friend std::ostream& operator<<(std::ostream& os, const TaintCase& c) { return os << c.source; }
};

class Followed : public ::testing::TestWithParam<TaintCase> {};

TEST_P(Followed, TaintedOutputGoesThroughTheWriter) {
  EXPECT_EQ(render(GetParam().source, true), GetParam().expected);
}

// Without a writer the marks change nothing: every row prints as for unmarked values.
TEST_P(Followed, WithoutAWriterMarksChangeNothing) {
  EXPECT_EQ(render(GetParam().source, false), render(GetParam().source, false, false));
}

INSTANTIATE_TEST_SUITE_P(
    Taint, Followed,
    ::testing::Values(
        TaintCase{"{{ u }}|{{ t }}|{{ n }}", "[u]|t|2"},
        TaintCase{"{{ t ~ u }}{{ u + '!' }}{{ u * 2 }}", "[tu][u!][uu]"},
        // Items, attributes, slices and unpacked targets of tainted values.
        TaintCase{"{% for d in docs %}{{ d.c }}{{ d['c'] }}{% endfor %}", "[a][a][b][b]"},
        TaintCase{"{{ u[0] }}{{ u[:1] }}{{ docs[1:]|length }}{{ {'u': 1}[u] }}", "[u][u][1][1]"},
        TaintCase{"{% set a, b = pair %}{{ a }}{{ b }}", "[p][q]"},
        TaintCase{"{% for k in meta %}{{ k }}{% endfor %}{% for k, v in meta|dictsort %}"
                  "{{ k }}={{ v }}{% endfor %}{% for k, v in meta.items() %}{{ v }}{% endfor %}",
                  "[k][k]=[v][v]"},
        // Loop positions are not content; the items the loop offers are.
        TaintCase{"{% for d in docs %}{{ loop.index }}{{ loop.first }}{{ loop.length }}"
                  "{{ loop.cycle('x', 'y') }}{% endfor %}",
                  "1True2x2False2y"},
        TaintCase{"{% for d in docs %}{% if loop.first %}{{ loop.nextitem.c }}{% else %}"
                  "{{ loop.previtem.c }}{% endif %}{% endfor %}",
                  "[b][a]"},
        TaintCase{"{% for x in tree recursive %}{{ x.v }}{% if x.k is defined %}({{ loop(x.k) }}){% endif %}"
                  "{% endfor %}",
                  "[a]([b])"},
        // Bindings keep the mark.
        TaintCase{"{% set x = u %}{{ x }}{% with y = u %}{{ y }}{% endwith %}", "[u][u]"},
        TaintCase{"{% set ns = namespace(a=u, n=1) %}{{ ns.a }}{{ ns.n }}", "[u]1"},
        TaintCase{"{% set ns = namespace(meta) %}{{ ns.k }}", "[v]"},
        TaintCase{"{% set ns = namespace(n=0, all=[]) %}{% for d in docs %}"
                  "{% set ns.n = ns.n + 1 %}{% set ns.all = ns.all + [d.c] %}{% endfor %}"
                  "{{ ns.n }}{{ ns.all|join(',') }}",
                  "2[a,b]"},
        // A namespace given a tainted attribute after a list took it in.
        TaintCase{"{% set ns = namespace(n=1) %}{% set l = [ns] %}{% set ns.a = u %}{{ l }}"
                  "{{ ns }}",
                  "[[{'a': 'u', 'n': 1}]][{'a': 'u', 'n': 1}]"},
        // Literals holding tainted content, and what filters, tests, methods and functions
        // answer when they take it.
        TaintCase{"{{ [t, u] }}{{ {'k': u}['k'] }}{{ {u: 1}|list }}{{ [t][0] }}",
                  "[['t', 'u']][u][['u']]t"},
        TaintCase{"{{ '%s!'|format(u) }}{{ '{}'.format(u) }}{{ docs|map(attribute='c')|join }}",
                  "[u!][u][ab]"},
        TaintCase{"{{ u|length }}{{ u is string }}{{ 'x' in u }}{{ not u }}{{ -(u|length) }}",
                  "[1][True][False][False][-1]"},
        TaintCase{"{{ u.upper() }}{{ 'x'.replace('x', u) }}{{ t|default(u) }}", "[U][u][t]"},
        // A case filter's text goes straight into the output only when it is clean.
        TaintCase{"{{ u|upper }}{{ meta.k|upper }}{% for d in docs %}{{ d.c|title }}{% endfor %}"
                  "{{ t|upper }}",
                  "[U][V][A][B]T"},
        TaintCase{"{{ range(u|length)|list }}{{ dict(meta) }}{{ dict(k=u).k }}",
                  "[[0]][{'k': 'v'}][u]"},
        TaintCase{"{{ docs|groupby('c')|map(attribute='grouper')|list }}"
                  "{% for g in docs|batch(1) %}{{ g[0].c }}{% endfor %}",
                  "[['a', 'b']][a][b]"},
        // Which branch runs does not taint the text in it.
        TaintCase{"{% if u %}yes{% endif %}{{ 'y' if u else 'n' }}{{ u and 'x' }}{{ '' or u }}",
                  "yesyx[u]"},
        // Captures hold the written spans and are clean themselves.
        TaintCase{"{% set c %}<{{ u }}>{% endset %}{{ c }}{% filter upper %}a{{ u }}{% endfilter %}",
                  "<[u]>A[U]"},
        TaintCase{"{% filter replace('a', u) %}a{% endfilter %}", "[u]"}));

TEST(Taint, DebugShowsTaintedVariablesOnlyThroughTheWriter) {
  const std::string out = render("{{ debug() }}", true);
  EXPECT_EQ(out.front(), '[');
  EXPECT_EQ(out.back(), ']');
  EXPECT_EQ(render("{% with x = 1 %}{{ x }}{% endwith %}", true), "1");
}

TEST(Taint, AWriterFailureFailsTheRender) {
  Environment env;
  env.set_tainted_output([](std::string&, const Value&) -> std::expected<void, Error> {
    return std::unexpected(Error{ErrorKind::InvalidOperation, "refused", {}, 0});
  });
  ASSERT_TRUE(env.add_template("t", "ok {{ t }} {{ u }}"));
  auto out = (*env.get_template("t"))->render(context(true));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().full_text(), "invalid operation: refused (in t:1)");
}

// Under autoescape the writer's text is escaped like any unsafe text a filter would return.
TEST(Taint, AutoescapeEscapesTheWrittenText) {
  Environment env;
  env.set_tainted_output([](std::string& out, const Value& v) -> std::expected<void, Error> {
    out += "<" + to_output_string(v) + ">";
    return {};
  });
  ASSERT_TRUE(env.add_template("t", "{% autoescape true %}{{ u }}{{ t }}{% endautoescape %}{{ u }}"));
  EXPECT_EQ(*(*env.get_template("t"))->render(context(true)), "&lt;u&gt;t<u>");
}

TEST(Taint, TheMarkBelongsToTheCopy) {
  const Value clean = str("x");
  const Value marked = clean.tainted();
  EXPECT_TRUE(marked.is_tainted());
  EXPECT_FALSE(clean.is_tainted());
  EXPECT_EQ(marked.as_string(), "x");
}

}  // namespace
}  // namespace jinja::testing
