#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace quorlen::core {

// SHA-256 digests in lowercase hexadecimal, always 64 characters. One object serves the
// digests of one call (a render takes two) with one digest context; the algorithm itself is
// looked up once per process. Nothing is returned when the digest library fails (out of
// memory, no SHA-256 provider), so that no caller can take a made-up digest for provenance.
class Sha256 {
 public:
  Sha256();
  std::optional<std::string> hex(std::string_view bytes);

 private:
  struct FreeContext {
    void operator()(evp_md_ctx_st* context) const;
  };
  std::unique_ptr<evp_md_ctx_st, FreeContext> context_;
};

// One digest, for callers with a single text to hash.
std::optional<std::string> sha256_hex(std::string_view bytes);

}  // namespace quorlen::core
