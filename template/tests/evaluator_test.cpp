// Rendering: statements, scoping, the loop object, values and how they print, strict undefined.
#include "support.hpp"

namespace jinja::testing {
namespace {

using Case = OutcomeCase;

// Each instantiation below feeds OutcomeCase values to this one test, and gtest names every case
// by its suite and index.
class Render : public ::testing::TestWithParam<Case> {};

// Rendering stops at the first error, so an "err:" expectation carries only the error text and
// none of the output printed before it.
TEST_P(Render, Outcome) { EXPECT_EQ(outcome(GetParam().source), GetParam().expected); }

// Worked printing cases: 4 / 2 prints 2.0 because / always yields a float, and big prints all of
// 18446744073709551615. Floats print the shortest text that reads back, so 0.1 + 0.2 shows
// 0.30000000000000004. 1e20 prints in fixed notation with a trailing .0, and an overflowing
// product prints inf. Strings inside a list print quoted, with double quotes when the text holds a
// single quote. Namespaces and dicts print with sorted keys, and the loop object prints as <loop
// index0/length>.
INSTANTIATE_TEST_SUITE_P(
    Printing, Render,
    ::testing::Values(
        Case{"{{ nothing }}|{{ flag }}|{{ f }}|{{ 4 / 2 }}|{{ big }}", "ok:None|True|2.5|2.0|18446744073709551615"},
        Case{"{{ 1e20 }}|{{ 1e-7 }}|{{ 0.1 + 0.2 }}|{{ -0.0 }}|{{ 1e300 * 1e300 }}",
             "ok:100000000000000000000.0|0.0000001|0.30000000000000004|-0.0|inf"},
        Case{"{{ items }}|{{ user }}|{{ [nothing, flag, 'x', 1.0] }}",
             "ok:[1, 2, 3]|{'id': 7, 'name': 'Bob'}|[None, True, 'x', 1.0]"},
        Case{"{{ html }}|{{ ['<a>', 'it\\'s\\n'] }}", "ok:<b>&</b>|['<a>', \"it's\\n\"]"},
        Case{"{{ namespace(b=2, a=1) }}|{{ dict(b=2, a=1) }}", "ok:{'a': 1, 'b': 2}|{'a': 1, 'b': 2}"},
        Case{"{% for i in items %}{{ loop }}{% endfor %}", "ok:<loop 0/3><loop 1/3><loop 2/3>"}));

// Strings up to eight bytes are held in the value, longer ones in a shared block: both kinds
// must compare, sort, slice, join and key maps alike across the boundary.
INSTANTIATE_TEST_SUITE_P(
    ShortAndLongStrings, Render,
    ::testing::Values(
        Case{"{{ 'abcd' ~ 'efgh' == 'abcdefgh' }}|{{ ('abcdefgh' ~ 'i')[1:] }}|{{ 'abcdefghi'[:8] }}",
             "ok:True|bcdefghi|abcdefgh"},
        Case{"{{ ['abcdefghi', 'abcdefgh', 'abcdefg', ''] | sort | join(',') }}",
             "ok:,abcdefg,abcdefgh,abcdefghi"},
        Case{"{% set d = {'abcdefgh': 1, 'abcdefghi': 2} %}{{ d['abcd' ~ 'efgh'] }}{{ d.abcdefghi }}",
             "ok:12"},
        Case{"{{ 'ΣΣΣΣ'|lower }}|{{ 'ab'|upper }}{{ ''|length }}{{ 'αβγδε'|length }}",
             "ok:σσσς|AB05"}));

// Floor division and modulo round toward negative infinity: -7 // 2 is -4, -7 % 3 is 2, and 7 % -3
// is -2. Integers run up to big, so 2 ** 63 and 9223372036854775807 + 1 succeed, but anything past
// big or below the lowest signed value fails with integer overflow. 'x' * -1 gives the empty
// string. ~ prints any value, so nothing joins in as None. Values of different kinds still order:
// none < numbers < strings < sequences, and 'B' < 'a' by byte.
INSTANTIATE_TEST_SUITE_P(
    Arithmetic, Render,
    ::testing::Values(
        Case{"{{ 7 // 2 }}|{{ -7 // 2 }}|{{ -7 % 3 }}|{{ 7 % -3 }}|{{ 7 / 2 }}", "ok:3|-4|2|-2|3.5"},
        Case{"{{ 5 // 2.0 }}|{{ -5 % 3.0 }}|{{ 2 ** -1 }}|{{ 2 ** 63 }}|{{ true + 1 }}",
             "ok:2.0|1.0|0.5|9223372036854775808|2"},
        Case{"{{ 9223372036854775807 + 1 }}|{{ big - 1 }}|{{ -9223372036854775807 - 1 }}",
             "ok:9223372036854775808|18446744073709551614|-9223372036854775808"},
        Case{"{{ big + 1 }}", "err:invalid operation: integer overflow (in t:1)"},
        Case{"{{ 2 ** 64 }}", "err:invalid operation: integer overflow (in t:1)"},
        Case{"{{ big ** 2 }}", "err:invalid operation: integer overflow (in t:1)"},
        Case{"{{ big * big }}", "err:invalid operation: integer overflow (in t:1)"},
        Case{"{{ -big * big }}", "err:invalid operation: integer overflow (in t:1)"},
        Case{"{{ (-1) ** 5 }}|{{ 0 ** 0 }}|{{ 1 ** 99999999999 }}", "ok:-1|1|1"},
        Case{"{{ 1 / 0 }}", "err:invalid operation: division by zero (in t:1)"},
        Case{"{{ 1 // 0 }}", "err:invalid operation: division by zero (in t:1)"},
        Case{"{{ 1 % 0.0 }}", "err:invalid operation: division by zero (in t:1)"},
        Case{"{{ 'ab' * 2 }}|{{ 2 * 'ab' }}|{{ [1] * 3 }}|{{ 'x' * -1 }}|{{ [1] + [2] }}",
             "ok:abab|abab|[1, 1, 1]||[1, 2]"},
        Case{"{{ 'a' ~ 1 ~ nothing ~ items }}|{{ 'a' + 'b' }}", "ok:a1None[1, 2, 3]|ab"},
        Case{"{{ 1 + 'a' }}",
             "err:invalid operation: tried to use + operator on unsupported types number and "
             "string (in t:1)"},
        Case{"{{ -name }}", "err:invalid operation (in t:1)"},
        Case{"{{ 1 == 1.0 }}|{{ true == 1 }}|{{ [1, 2] == [1, 2] }}|{{ user == {'id': 7, 'name': 'Bob'} }}",
             "ok:True|True|True|True"},
        Case{"{{ nothing < 1 < 'a' < [] }}|{{ 'B' < 'a' }}|{{ [1, 2] < [1, 3] }}", "ok:True|True|True"},
        Case{"{{ 'da' in name }}|{{ 'id' in user }}|{{ 1 in 'abc' }}", "ok:True|True|False"},
        Case{"{{ 1 in 5 }}", "err:invalid operation: cannot perform a containment check on this value (in t:1)"}));

// With an inline loop filter, loop.index and loop.length count only the kept items: of 1, 2, 3
// only 2 and 3 pass x > 1, giving 1/2 2/2. A set block captures its rendered body once, so t
// prints the same text twice. A later name in a with can read an earlier one (b = a + 1 gives 2).
// Autoescape also escapes '/' as &#x2f;, safe bypasses it, and outside the block the default stays
// unescaped. Namespace attributes survive across loop iterations, so ns.total sums to 6.
INSTANTIATE_TEST_SUITE_P(
    Statements, Render,
    ::testing::Values(
        Case{"{% if n > 5 %}a{% elif n > 2 %}b{% elif n > 1 %}c{% else %}d{% endif %}", "ok:b"},
        Case{"{% if empty %}a{% else %}b{% endif %}{% if '' or 0 or nothing %}x{% endif %}", "ok:b"},
        Case{"{% for x in items %}{{ x }}{% else %}none{% endfor %}|{% for x in empty %}{{ x }}{% else %}none{% endfor %}",
             "ok:123|none"},
        Case{"{% for x in items if x is not none and x > 1 %}{{ loop.index }}/{{ loop.length }} {% endfor %}",
             "ok:1/2 2/2 "},
        Case{"{% for k, v in [['a', 1], ('b', 2)] %}{{ k }}={{ v }};{% endfor %}", "ok:a=1;b=2;"},
        Case{"{% for k in user %}{{ k }}:{{ user[k] }} {% endfor %}|{% for c in 'hé' %}[{{ c }}]{% endfor %}",
             "ok:id:7 name:Bob |[h][é]"},
        Case{"{% for a, b in [[1, 2, 3]] %}{% endfor %}",
             "err:cannot unpack: sequence of wrong length (expected 2, got 3) (in t:1)"},
        Case{"{% for a, b in [1] %}{% endfor %}", "err:cannot unpack: value is not iterable (in t:1)"},
        Case{"{% for x in n %}{% endfor %}", "err:invalid operation: value of type number is not iterable (in t:1)"},
        Case{"{% set a = 1 %}{% set b, c = 2, 3 %}{{ a }}{{ b }}{{ c }}", "ok:123"},
        Case{"{% set t %}[{{ name }}]{% endset %}{{ t }}{{ t }}", "ok:[Ada][Ada]"},
        Case{"{% set t | upper %}{{ name }}{% endset %}{{ t }}", "ok:ADA"},
        Case{"{% with a = 1, b = a + 1 %}{{ a }}{{ b }}{% endwith %}", "ok:12"},
        Case{"{% filter upper %}a{{ name }}{% endfilter %}|{% filter lower|upper %}x{% endfilter %}",
             "ok:AADA|X"},
        Case{"{% autoescape true %}{{ html }}{{ html|safe }}{% endautoescape %}{{ html }}",
             "ok:&lt;b&gt;&amp;&lt;&#x2f;b&gt;<b>&</b><b>&</b>"},
        Case{"{% autoescape false %}{{ html }}{% endautoescape %}", "ok:<b>&</b>"},
        Case{"{% set ns = namespace(total=0) %}{% for x in items %}{% set ns.total = ns.total + x %}{% endfor %}{{ ns.total }}",
             "ok:6"},
        Case{"{% set n.x = 1 %}", "err:invalid operation: can only assign to namespaces, not number (in t:1)"},
        Case{"{% do items %}{% do range(3) %}ok", "ok:ok"}));

// A set inside if reaches the enclosing scope, but one inside a for does not leave the loop, so x
// stays 5. It does not carry over into the next iteration either, so y is undefined when i is 2. A
// with scope drops its bindings at endwith. A loop target shadows an outer name and the outer
// value returns after endfor. Globals such as range can be shadowed by set.
INSTANTIATE_TEST_SUITE_P(
    Scoping, Render,
    ::testing::Values(
        Case{"{% if true %}{% set a = 1 %}{% endif %}{{ a }}", "ok:1"},
        Case{"{% set x = 5 %}{% for i in items %}{% set x = i %}{% endfor %}{{ x }}", "ok:5"},
        Case{"{% for i in items %}{% if i == 2 %}{{ y }}{% endif %}{% set y = i %}{% endfor %}",
             "err:undefined value (in t:1)"},
        Case{"{% with a = 1 %}{% set b = 2 %}{% endwith %}{{ b }}", "err:undefined value (in t:1)"},
        Case{"{% set name = 'Eve' %}{{ name }}|{% for name in ['Zed'] %}{{ name }}{% endfor %}|{{ name }}",
             "ok:Eve|Zed|Eve"},
        Case{"{% set range = 'mine' %}{{ range }}", "ok:mine"},
        // Each iteration binds the loop object afresh, whatever the one before bound to `loop`.
        Case{"{% for i in items %}{{ loop.index }}{% set loop = 7 %}{{ loop }}{% endfor %}",
             "ok:172737"},
        Case{"{% for loop in items %}{{ loop }}{% endfor %}", "ok:123"}));

// With three items, revindex runs 3, 2, 1 and revindex0 runs 2, 1, 0. previtem is undefined on the
// first pass and nextitem on the last, so default supplies 'end'. The two adjacent literals join
// into 111011101110: each inner loop prints depth 1 three times, then the outer prints depth0 0.
// loop(node.c) renders the same body one level deeper. A loop object kept in a namespace still
// answers after the loop ends: length 3, previtem 2, last True.
INSTANTIATE_TEST_SUITE_P(
    Loop, Render,
    ::testing::Values(
        Case{"{% for x in items %}{{ loop.index }}{{ loop.index0 }}{{ loop.revindex }}{{ loop.revindex0 }} {% endfor %}",
             "ok:1032 2121 3210 "},
        Case{"{% for x in items %}{{ loop.first }}-{{ loop.last }}-{{ loop.length }} {% endfor %}",
             "ok:True-False-3 False-False-3 False-True-3 "},
        Case{"{% for x in items %}{{ loop.previtem is defined }}{{ loop.nextitem | default('end') }} {% endfor %}",
             "ok:False2 True3 Trueend "},
        Case{"{% for x in items %}{{ loop.cycle('odd', 'even') }} {% endfor %}", "ok:odd even odd "},
        Case{"{% for x in [1, 1, 2, 2, 1] %}{{ loop.changed(x) }} {% endfor %}", "ok:True False True False True "},
        Case{"{% for x in items %}{% for y in items %}{{ loop.depth }}{% endfor %}{{ loop.depth0 }}{% endfor %}",
             "ok:11101110111" "0"},
        Case{"{% for node in [{'n': 'a', 'c': [{'n': 'b', 'c': [{'n': 'c', 'c': []}]}]}, "
             "{'n': 'd', 'c': []}] recursive %}{{ node.n }}{{ loop.depth }}{% if node.c %}"
             "({{ loop(node.c) }}){% endif %}{% endfor %}",
             "ok:a1(b2(c3))d1"},
        Case{"{% for x in items %}{{ loop(x) }}{% endfor %}",
             "err:invalid operation: cannot recurse outside of recursive loop (in t:1)"},
        Case{"{{ loop }}", "err:undefined value (in t:1)"},
        Case{"{% set ns = namespace() %}{% for x in items %}{% set ns.last = loop %}{% endfor %}"
             "{{ ns.last.length }}{{ ns.last.previtem }}{{ ns.last.last }}",
             "ok:32True"},
        Case{"{% for x in items %}{{ loop.nope() }}{% endfor %}",
             "err:unknown method: loop has no method named nope (in t:1)"}));

// A loop's body remembers where each name and each key was found the last time it ran; what
// it prints must follow every binding made or dropped since, and records of other shapes.
INSTANTIATE_TEST_SUITE_P(
    RepeatedLookups, Render,
    ::testing::Values(
        // The same expression finds the context's value, then a binding the body made, then
        // the context's value again in the next iteration.
        Case{"{% for i in items %}{{ name }}{% set name = i %}{{ name }}|{% endfor %}",
             "ok:Ada1|Ada2|Ada3|"},
        // The body rebinds the loop's own target: the next iteration binds its item again.
        Case{"{% for i in items %}{{ i }}{% set i = i * 10 %}{% set j = i %}{{ i }}{{ j }}|{% endfor %}",
             "ok:11010|22020|33030|"},
        Case{"{% for i in items %}{% if i == 2 %}{% set name = 'in' %}{% endif %}{{ name }}|{% endfor %}",
             "ok:Ada|in|Ada|"},
        // As many names bound, but other ones.
        Case{"{% for i in items %}{% if i == 2 %}{% set a = 'x' %}{% else %}{% set name = 'in' %}"
             "{% endif %}{{ name }}|{% endfor %}",
             "ok:in|Ada|in|"},
        Case{"{% for i in items %}{% with name = i * 10 %}{{ name }}{% endwith %}{{ name }}|{% endfor %}",
             "ok:10Ada|20Ada|30Ada|"},
        Case{"{% for x in items %}{% for x in words %}{{ x }}{% endfor %}{{ x }}|{% endfor %}",
             "ok:bac1|bac2|bac3|"},
        Case{"{% for i in items %}{% set outer = loop %}{% for w in words %}{{ outer.index }}"
             "{{ loop.index }} {% endfor %}{% endfor %}",
             "ok:11 12 13 21 22 23 31 32 33 "},
        // Records whose keys sit at other places, or are missing.
        Case{"{% for r in [{'a': 'x', 'b': 'p'}, {'b': 'q'}, {'a': 'y', 'b': 'r', 'c': 'z'}, "
             "{'c': 'w'}, {'b': 's'}] %}{{ r.b | default('-') }}{{ r.b is defined }} {% endfor %}",
             "ok:pTrue qTrue rTrue -False sTrue "},
        Case{"{% for r in [{'a': 'x', 'b': 'p'}, {'b': 'q'}, {'c': 'w'}] %}{{ r.b | upper }}{% endfor %}",
             "err:undefined value (in t:1)"},
        Case{"{% for r in [{'b': 'p'}, {'b': 1}, {'b': 'q'}, [1], {'b': 'r'}] %}{{ r.b | title }}"
             "{% endfor %}",
             "err:undefined value (in t:1)"},
        Case{"{% for r in [{'b': 'p'}, {'b': 1}, {'b': 'q'}, {'B': 'x', 'b': 'r'}] %}{{ r.b }}"
             "{{ r.b | upper }}{% endfor %}",
             "ok:pP11qQrR"},
        // The same body one level deeper, where other names are bound.
        Case{"{% for n in tree recursive %}[{{ loop.depth }}:{% if n is sequence %}{{ loop(n) }}"
             "{% else %}{{ n }}{% endif %}]{% endfor %}",
             "ok:[1:1][1:[2:2][2:[3:3]]]"}));

// range follows start, stop and step: range(5, 1, -2) gives 5 and 3, and range(-2) is empty. dict
// merges a map with keyword entries, and namespace copies a map's keys. A call on an unbound name
// is an unknown function, while calling none is not callable. Globals are ordinary values, so
// range bound to r can still be called.
INSTANTIATE_TEST_SUITE_P(
    Globals, Render,
    ::testing::Values(
        Case{"{{ range(3) }}|{{ range(1, 7, 2) }}|{{ range(5, 1, -2) }}|{{ range(-2) }}",
             "ok:[0, 1, 2]|[1, 3, 5]|[5, 3]|[]"},
        Case{"{{ range(0, 5, 0) }}", "err:invalid operation: cannot create range with step of 0 (in t:1)"},
        Case{"{{ range() }}", "err:missing argument (in t:1)"},
        Case{"{{ range(1, 2, 3, 4) }}", "err:too many arguments (in t:1)"},
        Case{"{{ dict(user, x=1) }}|{{ dict() }}", "ok:{'id': 7, 'name': 'Bob', 'x': 1}|{}"},
        Case{"{% set ns = namespace(user) %}{{ ns.name }}", "ok:Bob"},
        Case{"{{ range }}|{{ nothing() }}", "err:invalid operation: value of type none is not callable (in t:1)"},
        Case{"{{ nope(1) }}", "err:unknown function: nope is unknown (in t:1)"},
        Case{"{% set r = range %}{{ r(2) }}", "ok:[0, 1]"}));

// Under strict undefined every use of a missing value fails without quoting anything; only
// definedness tests and `default` may touch it.
INSTANTIATE_TEST_SUITE_P(
    StrictUndefined, Render,
    ::testing::Values(
        Case{"{{ missing }}", "err:undefined value (in t:1)"},
        Case{"a\n\n{{ user.missing }}", "err:undefined value (in t:3)"},
        Case{"{{ missing.attr }}", "err:undefined value (in t:1)"},
        Case{"{{ missing['k'] }}", "err:undefined value (in t:1)"},
        Case{"{{ items[10] }}", "err:undefined value (in t:1)"},
        Case{"{% if missing %}{% endif %}", "err:undefined value (in t:1)"},
        Case{"{% for x in missing %}{% endfor %}", "err:undefined value (in t:1)"},
        Case{"{{ missing == 1 }}", "err:undefined value (in t:1)"},
        Case{"{{ missing + 1 }}", "err:undefined value (in t:1)"},
        Case{"{{ not missing }}", "err:undefined value (in t:1)"},
        Case{"{{ missing and 1 }}", "err:undefined value (in t:1)"},
        Case{"{{ 1 if missing }}", "err:undefined value (in t:1)"},
        Case{"{{ missing ~ 'x' }}", "err:undefined value (in t:1)"},
        Case{"{{ missing|upper }}", "err:undefined value (in t:1)"},
        Case{"{{ missing() }}", "err:unknown function: missing is unknown (in t:1)"},
        Case{"{{ missing.upper() }}", "err:undefined value (in t:1)"},
        Case{"{{ missing is defined }}|{{ missing is undefined }}|{{ missing|default('d') }}|{{ missing|d }}|",
             "ok:False|True|d||"},
        Case{"{{ user.missing is defined }}|{{ user.missing|default(n) }}|{{ false and missing }}|{{ true or missing }}",
             "ok:False|3|False|True"}));

// User filters take one value and are found before the standard ones.
TEST(UserFilter, ReplacesAndReceivesDefinedValuesOnly) {
  // User filters are registered before any template that uses them is added, and lookups made
  // while rendering see them.
  Environment env;
  env.add_filter("wrap", [](const Value& v) -> std::expected<Value, Error> {
    return Value::from_string("<" + to_output_string(v) + ">");
  });
  // Registering under a builtin's name shadows it, so name|upper prints mine instead of ADA.
  env.add_filter("upper", [](const Value&) -> std::expected<Value, Error> {
    return Value::from_string("mine");
  });
  ASSERT_TRUE(env.add_template("t", "{{ name|wrap }}{{ name|upper }}"));
  ASSERT_TRUE(env.add_template("known", "{{ 'wrap' is filter }} {{ 'nosuch' is filter }}"));
  // get_template yields an expected holding a pointer, hence the double dereference before render.
  EXPECT_EQ(*(*env.get_template("known"))->render(fixture()), "True False");
  // A missing operand fails under strict undefined before the user filter runs; the error names
  // template u and its line.
  ASSERT_TRUE(env.add_template("u", "{{ missing|wrap }}"));
  // A user filter receives only its operand, so any extra argument is rejected with
  // TooManyArguments.
  ASSERT_TRUE(env.add_template("v", "{{ name|wrap(1) }}"));
  EXPECT_EQ(*(*env.get_template("t"))->render(fixture()), "<Ada>mine");
  EXPECT_EQ((*env.get_template("u"))->render(fixture()).error().full_text(),
            "undefined value (in u:1)");
  EXPECT_EQ((*env.get_template("v"))->render(fixture()).error().kind, ErrorKind::TooManyArguments);
}

// `{{ x|upper }}` and the other case filters without arguments write the changed text straight
// into the output when they can: that prints what the filter's value prints, for any operand,
// with and without escaping.
TEST(CaseFilterOutput, PrintsWhatTheFiltersValuePrints) {
  // The operands cover plain and long text, attribute lookups, markup with and without safe,
  // brackets, tabs, a number, a sequence, none, two undefined forms, and concatenations. Both
  // rendering paths must agree on the text and on any error.
  const std::string_view operands[] = {
      "name", "user.name", "html", "html|safe", "'ß-straße (x)'", "'a-b(c)[d]{e}<f g\th'",
      "n", "items", "nothing", "user.missing", "missing", "(name ~ '!')", "(html|safe ~ '&')"};
  for (std::string_view filter : {"upper", "lower", "title"}) {
    for (std::string_view operand : operands) {
      const std::string expr = std::string(operand) + "|" + std::string(filter);
      const std::string direct = "{{ " + expr + " }}";
      // Binding the filter's value first and then printing it is the reference that the direct
      // output must match.
      const std::string through = "{% set v = " + expr + " %}{{ v }}";
      EXPECT_EQ(outcome(direct), outcome(through)) << direct;
      // Wrapping both forms in an autoescape block checks that escaping of the filter's result
      // also matches.
      const auto escaped = [](const std::string& body) {
        return "{% autoescape true %}" + body + "{% endautoescape %}";
      };
      EXPECT_EQ(outcome(escaped(direct)), outcome(escaped(through))) << direct;
    }
  }
}

TEST(Context, AnyMapOrNothing) {
  // A default Value and none are both accepted as an empty context. Any other non-map, such as a
  // number, is rejected.
  EXPECT_EQ(outcome("x{{ 1 }}", Value()), "ok:x1");
  EXPECT_EQ(outcome("x", Value::none()), "ok:x");
  EXPECT_EQ(outcome("x", num(1)), "err:invalid operation: the context must be a map (in t:1)");
}

// Maps built from string keys: byte order whatever the input order, the last of equal keys
// wins, and lookups find every key, for short maps and for long ones alike.
TEST(Context, MapsFromStringKeys) {
  using Entries = std::vector<std::pair<std::string, Value>>;
  // Forty keys are inserted in descending order, k39 down to k00. Zero-padding below ten keeps
  // byte order equal to numeric order, so k05 sorts before k10. A second k05 with 99 is appended
  // last, and the printed map must show only that later value.
  Entries long_map, long_kept;
  for (int i = 39; i >= 0; --i) {
    std::string key = (i < 10 ? "k0" : "k") + std::to_string(i);
    long_map.emplace_back(key, num(i));
  }
  long_map.emplace_back("k05", num(99));
  // Builds the expected text by listing the keys ascending and substituting 99 at index 5.
  std::string long_printed = "{";
  for (int i = 0; i < 40; ++i) {
    long_printed += std::string(i ? ", " : "") + "'" + (i < 10 ? "k0" : "k") + std::to_string(i) +
                    "': " + (i == 5 ? "99" : std::to_string(i));
  }
  long_printed += "}";
  struct MapCase {
    Entries entries;
    std::string expected;
  };
  // Short cases: keys given out of order print sorted; a repeated k keeps its later 2; and the
  // two-byte key sorts after every ASCII key, since its first byte is above 0x7F while Z < b < z <
  // zz.
  const std::vector<MapCase> cases = {
      {{{"b", num(1)}, {"a", num(2)}, {"c", num(3)}}, "ok:{'a': 2, 'b': 1, 'c': 3}|1"},
      {{{"k", num(1)}, {"a", num(0)}, {"b", num(4)}, {"k", num(2)}}, "ok:{'a': 0, 'b': 4, 'k': 2}|4"},
      {{{"\xc3\xa9", num(1)}, {"z", num(2)}, {"b", num(5)}, {"Z", num(4)}, {"zz", num(3)}},
       "ok:{'Z': 4, 'b': 5, 'z': 2, 'zz': 3, '\xc3\xa9': 1}|5"},
      {long_map, "ok:" + long_printed + "|k05=99"},
  };
  for (const auto& c : cases) {
    Value m = Value::from_map(c.entries);
    // More than 32 entries marks the long case, which reads k05 to check which duplicate won. The
    // short cases read b instead.
    const bool is_long = c.entries.size() > 32;
    const std::string source = is_long ? "{{ m }}|k05={{ m.k05 }}" : "{{ m }}|{{ m.b }}";
    EXPECT_EQ(outcome(source, Value::from_map({{"m", m}})), c.expected) << c.expected;
  }
}

TEST(Environment, TemplatesByNameAndGlobals) {
  Environment env;
  // Looking up a name before anything is added reports TemplateNotFound rather than an empty
  // template.
  EXPECT_EQ(env.get_template("kernel").error().kind, ErrorKind::TemplateNotFound);
  // Adding kernel a second time replaces the first, so kernel renders b.
  ASSERT_TRUE(env.add_template("kernel", "a"));
  ASSERT_TRUE(env.add_template("kernel", "b"));
  // Templates after the first, one of them replaced; a template that fails to compile is
  // not stored, and its error names it.
  ASSERT_TRUE(env.add_template("second", "c"));
  ASSERT_TRUE(env.add_template("third", "d"));
  ASSERT_TRUE(env.add_template("second", "e"));
  // A compile failure returns an error carrying the template's name, and the name stays
  // unregistered afterwards.
  auto broken = env.add_template("broken", "{{ 1 + }}");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().template_name, "broken");
  EXPECT_EQ(env.get_template("broken").error().kind, ErrorKind::TemplateNotFound);
  // Each name renders its latest text: kernel and second were replaced, and third was left alone.
  for (auto [name, text] : {std::pair{"kernel", "b"}, {"second", "e"}, {"third", "d"}}) {
    auto found = env.get_template(name);
    ASSERT_TRUE(found) << name;
    EXPECT_EQ(*(*found)->render(Value()), text) << name;
  }
  // global_names comes back sorted and includes debug beside the three globals exercised above.
  EXPECT_EQ(env.global_names(), (std::vector<std::string>{"debug", "dict", "namespace", "range"}));
}

}  // namespace
}  // namespace jinja::testing
