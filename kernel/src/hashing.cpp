#include "quorlen/core/hashing.hpp"

#include <openssl/sha.h>

#include <array>
#include <cstring>

namespace quorlen::core {
namespace {

constexpr std::size_t kDigestBytes = SHA256_DIGEST_LENGTH;

// SHA256_Init/Update/Final are deprecated in OpenSSL 3 in favour of the EVP interface, but a
// render takes two digests of short texts, where EVP's per-digest set-up (a context from the
// heap, the provider's init and teardown) costs more than the hashing itself. These calls
// work on a context on the stack and run the same block function as EVP's default provider
// (with the CPU's SHA instructions where it has them); the one-shot SHA256() is no shortcut,
// as OpenSSL 3 implements it by fetching the algorithm through EVP on every call.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
bool digest(std::string_view bytes, unsigned char (&out)[kDigestBytes]) {
  SHA256_CTX context;
  return SHA256_Init(&context) == 1 && SHA256_Update(&context, bytes.data(), bytes.size()) == 1 &&
         SHA256_Final(out, &context) == 1;
}
#pragma GCC diagnostic pop

// The two hex digits of every byte value, so that a digest is written a byte at a time.
constexpr std::array<std::array<char, 2>, 256> kHexPairs = [] {
  constexpr char digits[] = "0123456789abcdef";
  std::array<std::array<char, 2>, 256> pairs{};
  for (std::size_t b = 0; b < 256; ++b) pairs[b] = {digits[b >> 4], digits[b & 0x0f]};
  return pairs;
}();

}  // namespace

std::optional<std::string> sha256_hex(std::string_view bytes) {
  unsigned char raw[kDigestBytes];
  if (!digest(bytes, raw)) return std::nullopt;
  std::optional<std::string> out(std::in_place, 2 * kDigestBytes, '\0');
  char* hex = out->data();
  for (std::size_t k = 0; k < kDigestBytes; ++k) std::memcpy(hex + 2 * k, kHexPairs[raw[k]].data(), 2);
  return out;
}

}  // namespace quorlen::core
