#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

namespace tovik {

using Digest = std::array<std::uint8_t, 32>;

// Incremental SHA-256 on OpenSSL's EVP interface.
class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256& other);
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  void update(std::string_view bytes);
  // Finishes this state; it must not be updated afterwards.
  Digest finish();

  static Digest of(std::string_view bytes);

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

}  // namespace tovik
