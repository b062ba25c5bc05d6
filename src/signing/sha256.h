#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace orvalesta {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 of bytes that arrive piece by piece. May be used on any one thread at a time.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view bytes);
  // The digest of everything given so far; the object is not to be updated afterwards.
  Sha256Digest finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// SHA-256 of bytes held in memory (a mapped file, say).
Sha256Digest sha256_of(std::span<const std::uint8_t> bytes);

// What reading an open file from where it stands to its end gives: how many bytes, and their
// SHA-256. The file is read in pieces, never whole.
struct FileDigest {
  std::uint64_t size = 0;
  Sha256Digest sha256{};
};
Result<FileDigest> sha256_of_file(int fd);

// 64 lowercase hex digits.
std::string to_hex(const Sha256Digest& digest);
// The digest written as 64 lowercase hex digits; nothing for any other text.
std::optional<Sha256Digest> sha256_from_hex(std::string_view hex);

}  // namespace orvalesta
