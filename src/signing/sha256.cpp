#include "signing/sha256.h"

#include <new>
#include <vector>

#include "common/file_io.h"

// SHA-256 runs on every downloaded byte. OpenSSL's (SHA-NI or AVX2 where the processor has them)
// is several times faster than libsodium's portable C (bench/sha256.cpp) and comes with the
// system's curl on Linux; on macOS the system's own CommonCrypto serves, with no library to bundle.
#if defined(__APPLE__)
#include <CommonCrypto/CommonDigest.h>
#else
#include <openssl/evp.h>
#endif

namespace orvalesta {

#if defined(__APPLE__)

struct Sha256::Context {
  CC_SHA256_CTX state{};
  Context() { CC_SHA256_Init(&state); }
  void update(std::string_view bytes) {
    // CommonCrypto takes at most 4 GiB at a time.
    while (!bytes.empty()) {
      const std::string_view piece = bytes.substr(0, CC_LONG(-1));
      CC_SHA256_Update(&state, piece.data(), CC_LONG(piece.size()));
      bytes.remove_prefix(piece.size());
    }
  }
  void finish(Sha256Digest& digest) { CC_SHA256_Final(digest.data(), &state); }
};

#else

struct Sha256::Context {
  struct Deleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, Deleter> evp{EVP_MD_CTX_new()};

  // Only running out of memory fails these, which the program treats as fatal everywhere.
  Context() {
    if (!evp || EVP_DigestInit_ex(evp.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
  }
  void update(std::string_view bytes) { EVP_DigestUpdate(evp.get(), bytes.data(), bytes.size()); }
  void finish(Sha256Digest& digest) {
    unsigned int size = 0;
    EVP_DigestFinal_ex(evp.get(), digest.data(), &size);
  }
};

#endif

Sha256::Sha256() : context_(std::make_unique<Context>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  context_->update(bytes);
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  context_->finish(digest);
  return digest;
}

Sha256Digest sha256_of(std::span<const std::uint8_t> bytes) {
  Sha256 hash;
  hash.update(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return hash.finish();
}

Result<FileDigest> sha256_of_file(int fd) {
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  Sha256 hash;
  std::uint64_t size = 0;
  std::vector<char> buffer(kPiece);
  const Result<bool> read = read_to_end(fd, buffer, [&](std::string_view piece) {
    hash.update(piece);
    size += piece.size();
    return true;
  });
  if (!read) return std::unexpected(read.error());
  return FileDigest{size, hash.finish()};
}

std::string to_hex(const Sha256Digest& digest) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (const std::uint8_t byte : digest) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0x0F]);
  }
  return hex;
}

std::optional<Sha256Digest> sha256_from_hex(std::string_view hex) {
  Sha256Digest digest{};
  if (hex.size() != digest.size() * 2) return std::nullopt;
  const auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int high = value(hex[2 * i]);
    const int low = value(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    digest[i] = std::uint8_t(high << 4 | low);
  }
  return digest;
}

}  // namespace orvalesta
