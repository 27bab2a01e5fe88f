// Operations whose cost depends on what they read (substring search, case-insensitive
// ordering, summing sequences) give the same answers as the plain definitions.
#include <random>

#include "support.hpp"

namespace jinja::testing {
namespace {

// Texts over a two-letter alphabet make the periodic and nearly periodic patterns on which a
// substring search goes wrong.
std::string random_text(std::mt19937& rng, std::size_t max_length) {
  std::uniform_int_distribution<std::size_t> length(0, max_length);
  std::uniform_int_distribution<int> letter(0, 1);
  std::string s(length(rng), 'a');
  for (char& c : s) c = letter(rng) ? 'b' : 'a';
  return s;
}

std::string replaced(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

std::string split_joined(const std::string& s, const std::string& sep) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = s.find(sep); at != std::string::npos; at = s.find(sep, from)) {
    out += s.substr(from, at - from) + "|";
    from = at + sep.size();
  }
  return out + s.substr(from);
}

TEST(SubstringSearch, AgreesWithTheNaiveSearch) {
  std::mt19937 rng(20261213);
  Environment env;
  ASSERT_TRUE(env.add_template("t", "{{ n in h }};{{ h|replace(n, '#') }};{{ h.split(n)|join('|') }}"));
  auto tpl = env.get_template("t");
  ASSERT_TRUE(tpl);
  for (int round = 0; round < 3000; ++round) {
    std::string h = random_text(rng, 40);
    std::string n = random_text(rng, 7);
    if (n.empty()) n = "a";
    // Half the needles are taken from the text, so that most searches find something.
    if (round % 2 && h.size() > 2) {
      std::size_t at = rng() % (h.size() - 1);
      n = h.substr(at, 1 + rng() % std::min<std::size_t>(h.size() - at, 9));
    }
    auto out = (*tpl)->render(Value::from_map({{"h", str(h)}, {"n", str(n)}}));
    ASSERT_TRUE(out) << out.error().full_text();
    std::string expected = std::string(h.find(n) != std::string::npos ? "True" : "False") + ";" +
                           replaced(h, n, "#") + ";" + split_joined(h, n);
    ASSERT_EQ(*out, expected) << "h=" << h << " n=" << n;
  }
}

TEST(SubstringSearch, LongPeriodicNeedles) {
  const std::string a = std::string(3000, 'a');
  EXPECT_EQ(outcome("{{ (a ~ 'b') in (a ~ a ~ 'b') }}{{ (a ~ 'b') in (a ~ a) }}"
                    "{{ ('ab' * 500 ~ 'a') in ('ab' * 2000) }}{{ ('ab' * 500 ~ 'b') in ('ab' * 2000) }}",
                    Value::from_map({{"a", str(a)}})),
            "ok:TrueFalseTrueFalse");
}

// Keys are compared by their case folding without folded copies: the comparison skips the
// bytes both keys share and folds from the start of the character they first differ in.
TEST(CaseInsensitiveOrder, FoldsWhileComparing) {
  for (const OutcomeCase& c : std::vector<OutcomeCase>{
           // "é" and "É" share their first byte: folding must start at the character.
           {"{{ ['éb', 'Éa']|sort }}", "ok:['Éa', 'éb']"},
           {"{{ ['Éa', 'éa', 'ÉA']|unique }}", "ok:['Éa']"},
           // A character folding to several ("ß" to "ss") against its expansion.
           {"{{ ['STRASSEN', 'Straße', 'strasse', 'straßen']|unique }}", "ok:['STRASSEN', 'Straße']"},
           {"{{ ['sst', 'ßs', 'ss']|sort }}", "ok:['ss', 'ßs', 'sst']"},
           {"{{ ['b', 'Ab', 'aB', 'a']|max }}|{{ ['b', 'Ab', 'aB', 'a']|min }}", "ok:b|a"},
           // Inside lists too, but not inside maps.
           {"{{ [['B', 2], ['a', 1]]|sort }}", "ok:[['a', 1], ['B', 2]]"},
           {"{{ [['a'], ['A']]|unique }}|{{ [{'k': 'a'}, {'k': 'A'}]|unique|length }}", "ok:[['a']]|2"},
           {"{{ {'b': 1, 'A': 2, 'a': 3}|dictsort }}", "ok:[('A', 2), ('a', 3), ('b', 1)]"},
           {"{% for g in [{'k': 'x'}, {'k': 'X'}, {'k': 'y'}]|groupby('k') %}{{ g.grouper }}"
            "{{ g.list|length }};{% endfor %}",
            "ok:x2;y1;"},
           // A stray byte is compared as itself.
           {"{{ ['b\x80', 'B\x7f', 'a']|sort|map('first')|join }}", "ok:aBb"},
       }) {
    EXPECT_EQ(outcome(c.source), c.expected) << c.source;
  }
}

TEST(Sum, AppendsInPlaceWithTheOperatorsResults) {
  for (const OutcomeCase& c : std::vector<OutcomeCase>{
           {"{{ [[1], [2, 3]]|sum(start=[0]) }}", "ok:[0, 1, 2, 3]"},
           {"{{ ['b', 'c']|sum(start='a') }}", "ok:abc"},
           {"{{ [(1,), (2,)]|sum(start=(0,)) }}", "ok:[0, 1, 2]"},
           {"{{ []|sum(start='<b>'|safe) }}", "ok:<b>"},
           {"{{ [1, 2.5]|sum(start=1) }}", "ok:4.5"},
           {"{{ [[1], 'x']|sum(start=[]) }}",
            "err:invalid operation: tried to use + operator on unsupported types sequence and "
            "string (in t:1)"},
           {"{{ ['x', 1]|sum(start='') }}",
            "err:invalid operation: tried to use + operator on unsupported types string and "
            "number (in t:1)"},
       }) {
    EXPECT_EQ(outcome(c.source), c.expected) << c.source;
  }
}

}  // namespace
}  // namespace jinja::testing
