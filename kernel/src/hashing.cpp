#include "quorlen/core/hashing.hpp"

#include <openssl/evp.h>

#include <array>

namespace quorlen::core {
namespace {

// Looking the algorithm up is several times the cost of hashing a typical prompt, so it is
// done once and the result kept for the life of the process. The object is only read after
// that (OpenSSL allows one fetched algorithm to be used from any number of threads), and a
// function-local static is initialised exactly once even when threads race to first use.
const EVP_MD* sha256_algorithm() {
  static const EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return algorithm;
}

std::string to_hex(const std::array<unsigned char, EVP_MAX_MD_SIZE>& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (unsigned int k = 0; k < 32; ++k) {
    out[2 * k] = kHex[digest[k] >> 4];
    out[2 * k + 1] = kHex[digest[k] & 0x0f];
  }
  return out;
}

}  // namespace

void Sha256::FreeContext::operator()(evp_md_ctx_st* context) const { EVP_MD_CTX_free(context); }

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {}

std::optional<std::string> Sha256::hex(std::string_view bytes) {
  const EVP_MD* algorithm = sha256_algorithm();
  if (!context_ || !algorithm) return std::nullopt;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // Initialising resets the context, so each digest starts afresh on the same allocation.
  if (EVP_DigestInit_ex2(context_.get(), algorithm, nullptr) != 1 ||
      EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1 || length != 32) {
    return std::nullopt;
  }
  return to_hex(digest);
}

std::optional<std::string> sha256_hex(std::string_view bytes) { return Sha256().hex(bytes); }

}  // namespace quorlen::core
