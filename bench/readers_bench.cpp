// Reading a typical definition (about 2 KB: a multi-line body, four described variables,
// two variants, metadata) from each text format. Budget: 20 µs per read.
//
// YAML is also read by the earlier libyaml-based reader (libyaml_reference.cpp, when libyaml
// is installed), the yardstick the libfyaml reader must meet, both on its own and as part of
// Prompt::from_yaml (reading plus the template checks, the native share of Prompt.from_yaml).
// Both libraries are linked as libfyaml is: shared in the development build, static in a
// QUORLEN_STATIC_DEPS build as in the wheel. Shared, every call inside libfyaml goes through
// the PLT, which costs it a few per cent against libyaml; compare in the wheel's build too.
// The YAML text is bench/typical_definition.yaml.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "generated/prompt_definition/yaml_stream.hpp"
#include "quorlen/consumer/prompt.hpp"
#include "quorlen/core/generated/prompt_definition/read.hpp"
#ifdef QUORLEN_BENCH_LIBYAML
#include "libyaml_reference.hpp"
#endif

namespace pd = quorlen::core::generated::prompt_definition;

namespace {

// Shared with bench/run.py, which times Prompt.from_yaml on it.
std::string read_typical_yaml() {
  std::ifstream in(QUORLEN_BENCH_DIR "/typical_definition.yaml", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
const std::string kYaml = read_typical_yaml();

void read_yaml(benchmark::State& state) {
  for (auto _ : state) {
    auto definition = pd::read_yaml_text(kYaml);
    if (!definition) state.SkipWithError(definition.error().c_str());
    benchmark::DoNotOptimize(definition);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kYaml.size()));
}
BENCHMARK(read_yaml)->Name("read_yaml_text/2KB");

void from_yaml(benchmark::State& state) {
  for (auto _ : state) {
    auto prompt = quorlen::consumer::Prompt::from_yaml(kYaml);
    if (!prompt) state.SkipWithError("from_yaml failed");
    benchmark::DoNotOptimize(prompt);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kYaml.size()));
}
BENCHMARK(from_yaml)->Name("from_yaml/2KB");

#ifdef QUORLEN_BENCH_LIBYAML
namespace reference = quorlen::bench::libyaml_reference;

// Both readers must build the same positioned nodes, or the comparison says nothing. Only a
// collection's end is read (a missing field is reported there); a block scalar's end differs
// by the indentation that follows it.
bool same_nodes(const pd::Node& a, const pd::Node& b) {
  const bool collection = a.kind == pd::Node::Kind::Sequence || a.kind == pd::Node::Kind::Mapping;
  auto same_mark = [](const pd::Mark& x, const pd::Mark& y) {
    return x.line == y.line && x.column == y.column && x.offset == y.offset;
  };
  if (a.kind != b.kind || a.text != b.text || a.plain != b.plain || a.tag != b.tag ||
      !same_mark(a.mark, b.mark) || (collection && !same_mark(a.end, b.end)) ||
      a.items.size() != b.items.size() || a.entries.size() != b.entries.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.items.size(); ++i) {
    if (!same_nodes(a.items[i], b.items[i])) return false;
  }
  for (std::size_t i = 0; i < a.entries.size(); ++i) {
    if (!same_nodes(a.entries[i].first, b.entries[i].first) ||
        !same_nodes(a.entries[i].second, b.entries[i].second)) {
      return false;
    }
  }
  return true;
}

bool readers_agree() {
  auto ours = pd::parse_yaml_stream(kYaml, 1);
  auto theirs = reference::parse_yaml_stream(kYaml, 1);
  return ours && theirs && ours->size() == 1 && theirs->size() == 1 &&
         same_nodes(ours->front(), theirs->front());
}

void read_yaml_libyaml(benchmark::State& state) {
  if (!readers_agree()) state.SkipWithError("the readers build different nodes");
  for (auto _ : state) {
    auto definition = reference::read_yaml_text(kYaml);
    if (!definition) state.SkipWithError(definition.error().c_str());
    benchmark::DoNotOptimize(definition);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kYaml.size()));
}
BENCHMARK(read_yaml_libyaml)->Name("read_yaml_text/2KB/libyaml");

// Prompt::from_yaml with the reference reader in place of the YAML text reader.
void from_yaml_libyaml(benchmark::State& state) {
  for (auto _ : state) {
    auto definition = reference::read_yaml_text(kYaml);
    if (!definition) state.SkipWithError(definition.error().c_str());
    auto prompt = quorlen::consumer::Prompt::create(std::move(*definition));
    if (!prompt) state.SkipWithError("Prompt::create failed");
    benchmark::DoNotOptimize(prompt);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kYaml.size()));
}
BENCHMARK(from_yaml_libyaml)->Name("from_yaml/2KB/libyaml");
#endif

// The same definition in TOML.
constexpr std::string_view kToml = R"(name = "support-answer"
role = "system"
output_model = "SupportAnswer"
body = """
You are the support assistant of {{ product }}. Answer the customer's question
in {{ language | default("English") }}, in at most {{ max_sentences }} sentences.
{% if history %}
Earlier in this conversation:
{% for turn in history %}
- {{ turn.role }}: {{ turn.text }}
{% endfor %}
{% endif %}
The customer asks:
{{ question }}
Be precise, cite the relevant help-centre article when there is one, and never
promise refunds or delivery dates. If you are unsure, say so and offer to hand
the conversation to a human colleague.
"""

[variables.product]
type = "string"
trusted = true
description = "Name of the product the customer uses, as shown in the app."

[variables.language]
type = ["string", "null"]
trusted = true
description = "Preferred answer language; English when absent."

[variables.max_sentences]
type = "integer"
trusted = true
validation_required = true
description = "Upper bound on the answer's length, in sentences."

[variables.history]
type = "array"
trusted = false
description = "Earlier turns of the conversation, oldest first."

[variables.question]
type = "string"
trusted = false
validation_required = true
description = "The customer's message, verbatim and untrusted."

[variants.short]
body = """
Answer the question about {{ product }} in one sentence: {{ question }}
"""
metadata = { purpose = "previews" }

[variants.formal]
body = """
Dear customer, regarding {{ product }}: {{ question }}
Please answer formally and in {{ language | default("English") }}.
Keep to {{ max_sentences }} sentences and do not speculate.
"""

[metadata]
owner = "support-platform"
version = 7
reviewed = true
tags = ["support", "customer-facing", "tier-1"]
guard = { enabled = true }
evaluation = { dataset = "support-golden-v3", min_score = 0.82 }
)";

void read_toml(benchmark::State& state) {
  for (auto _ : state) {
    auto definition = pd::read_toml_text(kToml);
    if (!definition) state.SkipWithError(definition.error().c_str());
    benchmark::DoNotOptimize(definition);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kToml.size()));
}
BENCHMARK(read_toml)->Name("read_toml_text/2KB");

}  // namespace
