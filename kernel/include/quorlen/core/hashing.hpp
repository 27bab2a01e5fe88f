#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorlen::core {

// The SHA-256 digest of `bytes` in lowercase hexadecimal, always 64 characters. Nothing is
// returned when the digest library fails, so that no caller can take a made-up digest for
// provenance.
std::optional<std::string> sha256_hex(std::string_view bytes);

}  // namespace quorlen::core
