// The public YAML test suite, every case of it: each valid stream reads to the JSON of each
// of its documents (plain scalars resolved by the core schema; streams without a JSON form,
// e.g. with collections as keys, only have to be read), and each error stream is rejected.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "generated/prompt_definition/yaml_stream.hpp"
#include "quorlen/core/json.hpp"

namespace pd = quorlen::core::generated::prompt_definition;
namespace json = quorlen::core::json;
namespace fs = std::filesystem;

namespace {

// Reads the file as raw bytes, so line endings and any byte-order mark reach the parser unchanged.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// in.json holds one JSON text per document, one after the other.
std::vector<json::Value> json_documents(std::string_view text) {
  // Splits the text by scanning rather than parsing, tracking whether it is inside a string and
  // the bracket depth. A document ends at the closing quote of a top-level string, at the bracket
  // that brings depth back to zero, or, for a bare scalar, at the next white space. For example,
  // `"a" {"b":[1]} 3` yields three slices.
  std::vector<json::Value> out;
  std::size_t i = 0;
  auto space = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\r' ||
                               text[i] == '\t')) {
      ++i;
    }
  };
  for (space(); i < text.size(); space()) {
    const std::size_t start = i;
    int depth = 0;
    bool in_string = false;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (in_string) {
        if (c == '\\') {
          // A backslash skips the next byte, so an escaped quote does not end the string.
          ++i;
        } else if (c == '"') {
          in_string = false;
          if (depth == 0) {
            ++i;
            break;
          }
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '[' || c == '{') {
        ++depth;
      } else if ((c == ']' || c == '}') && --depth == 0) {
        ++i;
        break;
      } else if (depth == 0 && (c == ' ' || c == '\n' || c == '\r' || c == '\t')) {
        break;
      }
    }
    // A slice that fails to parse is reported and dropped, so the later comparison fails on the
    // length.
    auto value = json::parse(text.substr(start, i - start));
    EXPECT_TRUE(value) << text.substr(start, i - start);
    if (value) out.push_back(std::move(*value));
  }
  return out;
}

// Declared first because the vector and value overloads call each other.
bool same(const json::Value& a, const json::Value& b);

bool same(const std::vector<json::Value>& a, const std::vector<json::Value>& b) {
  // The four-iterator std::equal also requires both lists to have the same length.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const auto& p, const auto& q) { return same(p, q); });
}

// Numbers compare by value: the suite writes 450.00 as 450.
bool same(const json::Value& a, const json::Value& b) {
  auto number = [](const json::Value& v) -> std::optional<double> {
    if (auto i = v.get_if<std::int64_t>()) return static_cast<double>(*i);
    if (auto u = v.get_if<std::uint64_t>()) return static_cast<double>(*u);
    if (auto d = v.get_if<double>()) return *d;
    return std::nullopt;
  };
  // Any two numbers compare by their double value, so an integer 450 equals a double 450.0; values
  // of other kinds must hold the same alternative.
  if (auto x = number(a), y = number(b); x && y) return a == b || *x == *y;
  if (a.v.index() != b.v.index()) return false;
  if (auto x = a.get_if<json::Array>()) return same(*x, b.as<json::Array>());
  if (auto x = a.get_if<json::Object>()) {
    const auto& y = b.as<json::Object>();
    // Entries are matched pairwise in iteration order, so both objects must yield the same keys in
    // the same order.
    return x->size() == y.size() &&
           std::equal(x->begin(), x->end(), y.begin(), [](const auto& p, const auto& q) {
             return p.first == q.first && same(p.second, q.second);
           });
  }
  return a == b;
}

std::string text(const std::vector<json::Value>& values) {
  std::string out;
  for (const auto& v : values) out += json::write(v) + " ";
  return out;
}

struct Case {
  std::string id;
  fs::path dir;
};

// Each directory holding in.yaml is one case, named by its path under data with forward slashes.
// Sorting gives a stable order whatever the directory iteration yields.
std::vector<Case> cases() {
  const fs::path root = fs::path(QUORLEN_CONFORMANCE_DIR) / "yaml-test-suite" / "data";
  std::vector<Case> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename() != "in.yaml") continue;
    const fs::path dir = entry.path().parent_path();
    out.push_back({fs::relative(dir, root).generic_string(), dir});
  }
  std::sort(out.begin(), out.end(), [](const Case& a, const Case& b) { return a.id < b.id; });
  return out;
}

TEST(YamlConformance, EveryValidStreamReadsAndEveryErrorStreamFails) {
  const auto all = cases();
  ASSERT_FALSE(all.empty()) << "yaml-test-suite not found under " << QUORLEN_CONFORMANCE_DIR;
  for (const auto& c : all) {
    // SIZE_MAX lifts the document limit so multi-document streams are read whole.
    const auto documents = pd::parse_yaml_stream(slurp(c.dir / "in.yaml"), SIZE_MAX);
    if (fs::exists(c.dir / "error")) {
      EXPECT_FALSE(documents) << c.id << " should be rejected";
      continue;
    }
    if (!documents) {
      ADD_FAILURE() << c.id << ": " << documents.error().message;
      continue;
    }
    // Valid streams without in.json only have to be read.
    if (!fs::exists(c.dir / "in.json")) continue;
    const auto expected = json_documents(slurp(c.dir / "in.json"));
    std::vector<json::Value> read;
    for (const auto& document : *documents) {
      auto value = pd::to_json(document);
      EXPECT_TRUE(value) << c.id << ": " << value.error();
      // A document that fails to convert still takes a slot, so later documents stay aligned with
      // their expected JSON.
      read.push_back(value ? std::move(*value) : json::Value());
    }
    EXPECT_TRUE(same(read, expected)) << c.id << ": " << text(read) << " != " << text(expected);
  }
}

}  // namespace
