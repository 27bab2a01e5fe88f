#include "quorlen/core/hashing.hpp"

#include <openssl/sha.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

#if defined(__SSE2__)
// The 32 digest bytes as 64 hex digits, sixteen bytes at a time: each byte's two nibbles side
// by side, a digit's character '0' + n, moved up to 'a' + (n - 10) where n > 9.
void write_hex(const unsigned char (&raw)[kDigestBytes], char* hex) {
  const __m128i low_nibbles = _mm_set1_epi8(0x0f);
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i zero_char = _mm_set1_epi8('0');
  const __m128i past_nine = _mm_set1_epi8('a' - '0' - 10);
  const auto digits = [&](__m128i nibbles) {
    const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(nibbles, nine), past_nine);
    return _mm_add_epi8(_mm_add_epi8(nibbles, zero_char), letters);
  };
  for (std::size_t half = 0; half < kDigestBytes; half += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(raw + half));
    const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), low_nibbles);
    const __m128i low = _mm_and_si128(bytes, low_nibbles);
    char* at = hex + 2 * half;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at), digits(_mm_unpacklo_epi8(high, low)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at + 16), digits(_mm_unpackhi_epi8(high, low)));
  }
}
#else
void write_hex(const unsigned char (&raw)[kDigestBytes], char* hex) {
  constexpr char digits[] = "0123456789abcdef";
  for (std::size_t k = 0; k < kDigestBytes; ++k) {
    hex[2 * k] = digits[raw[k] >> 4];
    hex[2 * k + 1] = digits[raw[k] & 0x0f];
  }
}
#endif

}  // namespace

bool sha256_hex_into(std::string_view bytes, std::string& out) {
  unsigned char raw[kDigestBytes];
  if (!digest(bytes, raw)) return false;
  out.resize_and_overwrite(2 * kDigestBytes, [&](char* hex, std::size_t size) {
    write_hex(raw, hex);
    return size;
  });
  return true;
}

std::optional<std::string> sha256_hex(std::string_view bytes) {
  std::string out;
  if (!sha256_hex_into(bytes, out)) return std::nullopt;
  return out;
}

}  // namespace quorlen::core
