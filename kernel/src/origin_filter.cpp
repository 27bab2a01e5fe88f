#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#include "quorlen/core/origin.hpp"

namespace quorlen::core {
namespace {

constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> table{};
  table['&'] = table['<'] = table['>'] = true;
  return table;
}();

// The high bit of each of the eight bytes that is one of & < > (the classic zero-byte test). A
// borrow can only set a bit above a true match, so the lowest set bit is always exact.
std::uint64_t special_bytes(std::uint64_t chunk) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHigh = 0x8080808080808080u;
  const auto has_byte = [](std::uint64_t x, unsigned char b) {
    const std::uint64_t y = x ^ (kOnes * b);
    return (y - kOnes) & ~y & kHigh;
  };
  return has_byte(chunk, '&') | has_byte(chunk, '<') | has_byte(chunk, '>');
}

void append_escaped(std::string& out, std::string_view text) {
  // Untrusted values can be whole documents, so runs without a special byte are skipped eight
  // bytes at a time, and a chunk with one is entered at its first special byte. The ampersand is escaped in the same pass as the brackets, so the
  // entities written here are never escaped again.
  const char* data = text.data();
  const std::size_t size = text.size();
  std::size_t copied = 0;
  std::size_t k = 0;
  while (k < size) {
    if (k + 8 <= size) {
      std::uint64_t chunk;
      std::memcpy(&chunk, data + k, 8);
      const std::uint64_t found = special_bytes(chunk);
      if (found == 0) {
        k += 8;
        continue;
      }
      if constexpr (std::endian::native == std::endian::little) {
        k += static_cast<std::size_t>(std::countr_zero(found)) / 8;
      }
    }
    const char c = data[k];
    if (kSpecial[static_cast<unsigned char>(c)]) {
      out.append(data + copied, k - copied);
      out += c == '&' ? std::string_view("&amp;") : c == '<' ? "&lt;" : "&gt;";
      copied = k + 1;
    }
    ++k;
  }
  out.append(data + copied, size - copied);
}

}  // namespace

std::expected<void, jinja::Error> append_guard_wrapped(std::string& out,
                                                      const jinja::Value& value) {
  // Strict undefined handling makes printing a missing name fail; wrapping it must not turn
  // that failure into an empty, seemingly successful span.
  if (value.is_undefined()) {
    return std::unexpected(jinja::Error{jinja::ErrorKind::UndefinedError, {}, {}, 0});
  }
  std::string printed;
  std::string_view text;
  if (value.kind() == jinja::Value::Kind::String) {
    text = value.as_string();
  } else {
    printed = jinja::to_output_string(value);
    text = printed;
  }
  constexpr std::string_view kOpen = "<untrusted>";
  constexpr std::string_view kClose = "</untrusted>";
  out.reserve(out.size() + kOpen.size() + text.size() + text.size() / 8 + kClose.size());
  out += kOpen;
  append_escaped(out, text);
  out += kClose;
  return {};
}

std::expected<jinja::Value, jinja::Error> guard_wrap(const jinja::Value& value) {
  std::string out;
  if (auto r = append_guard_wrapped(out, value); !r) return std::unexpected(std::move(r.error()));
  return jinja::Value::from_string(std::move(out));
}

}  // namespace quorlen::core
