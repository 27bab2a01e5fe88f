#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorlen::core {

// The SHA-256 digest of `bytes` in lowercase hexadecimal, always 64 characters. Nothing is
// returned when the digest library fails, so that no caller can take a made-up digest for
// provenance.
std::optional<std::string> sha256_hex(std::string_view bytes);
// The same written into `out` (its old content replaced), for a caller that keeps the digest
// in a string of its own; false, with `out` left unspecified, when the library fails.
[[nodiscard]] bool sha256_hex_into(std::string_view bytes, std::string& out);

}  // namespace quorlen::core
