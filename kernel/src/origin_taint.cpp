#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "quorlen/core/origin.hpp"

namespace quorlen::core {

jinja::Value mark_untrusted(jinja::Value context, const std::vector<std::string>& untrusted) {
  if (context.kind() != jinja::Value::Kind::Map) return context;
  // Only the top-level values are marked: the engine marks what it derives from them as it
  // reads them, so nested values are never walked here.
  std::vector<std::pair<std::string, jinja::Value>> entries;
  entries.reserve(context.as_map().size());
  for (const auto& [key, value] : context.as_map()) {
    std::string name(key.as_string());
    const bool is_untrusted = std::ranges::binary_search(untrusted, name);
    entries.emplace_back(std::move(name), is_untrusted ? value.tainted() : value);
  }
  return jinja::Value::from_map(std::move(entries));
}

}  // namespace quorlen::core
