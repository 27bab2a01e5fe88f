// readers_bench's yardstick: the earlier libyaml-based YAML reader, built into the benchmark
// only (see libyaml_reference.cpp).
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "generated/prompt_definition/yaml_stream.hpp"
#include "quorlen/core/generated/prompt_definition/read.hpp"

namespace quorlen::bench::libyaml_reference {

namespace pd = core::generated::prompt_definition;

// As pd::parse_yaml_stream, through libyaml.
std::expected<std::vector<pd::Node>, pd::YamlError> parse_yaml_stream(std::string_view text,
                                                                      std::size_t max_documents);

// As pd::read_yaml_text, through libyaml.
std::expected<pd::PromptDefinition, std::string> read_yaml_text(std::string_view text);

}  // namespace quorlen::bench::libyaml_reference
