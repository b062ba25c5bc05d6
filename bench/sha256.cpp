// What SHA-256 costs per byte with each implementation at hand, fed as downloads feed it (pieces of
// at most 16 KiB, as curl hands a body over), next to sha256sum on the same bytes from tmpfs.
//   orvalesta-sha256-bench [MEBIBYTES]
#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t kPiece = 16 * 1024;
constexpr int kRounds = 5;

using Digest = std::array<unsigned char, 32>;

// substr cuts the last piece to what is left, so 40 KiB goes in as 16, 16 and 8 KiB. Empty input
// skips the loop and gives the digest of no bytes.
Digest with_libsodium(std::string_view bytes) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    const std::string_view piece = bytes.substr(at, kPiece);
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(piece.data()),
                              piece.size());
  }
  Digest digest{};
  crypto_hash_sha256_final(&state, digest.data());
  return digest;
}

struct ContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Cuts the input exactly as with_libsodium does, so that times and digests compare. The context is
// allocated and freed within the timed call, once a round.
Digest with_openssl(std::string_view bytes) {
  const std::unique_ptr<EVP_MD_CTX, ContextDeleter> context(EVP_MD_CTX_new());
  // A null engine selects the default implementation.
  EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    const std::string_view piece = bytes.substr(at, kPiece);
    EVP_DigestUpdate(context.get(), piece.data(), piece.size());
  }
  Digest digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(context.get(), digest.data(), &size);
  return digest;
}

// Keeps the fastest round, the one least disturbed by other work: 256 MiB in 0.5 s counts as 512.
// The digest leaves through the reference so that the caller can compare results.
template <class Hash>
double best_mib_per_second(Hash hash, std::string_view bytes, Digest& digest) {
  double best = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    digest = hash(bytes);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::max(best, double(bytes.size()) / (1024.0 * 1024.0) / took.count());
  }
  return best;
}

// Writing the file is not timed, but each round includes starting a shell and the tool, which
// weighs more on small inputs. Returns 0 when the file cannot be opened or the first run fails; a
// later failure keeps the best so far.
double sha256sum_mib_per_second(std::string_view bytes) {
  const std::string path = "/dev/shm/orvalesta-sha256-bench";
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
  double best = 0;
  const std::string command = "sha256sum " + path + " > /dev/null";
  for (int round = 0; round < kRounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) break;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::max(best, double(bytes.size()) / (1024.0 * 1024.0) / took.count());
  }
  // Reached after a failed run too, since the loop breaks rather than returns; otherwise the copy
  // would go on occupying memory.
  std::remove(path.c_str());
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mebibytes = argc > 1 ? std::stoul(argv[1]) : 256;
  // A repeated initialisation returns 1, so only a negative result is a failure.
  if (sodium_init() < 0) return 1;
  std::string bytes(mebibytes * 1024 * 1024, '\0');
  // The fixed seed gives the same bytes on every run; each draw of 64 bits supplies one byte, its
  // lowest eight bits.
  std::mt19937_64 random(7);
  for (char& byte : bytes) byte = char(random());

  Digest sodium{}, openssl{};
  const double sodium_speed = best_mib_per_second(with_libsodium, bytes, sodium);
  const double openssl_speed = best_mib_per_second(with_openssl, bytes, openssl);
  const double tool_speed = sha256sum_mib_per_second(bytes);
  // Speeds are printed only if both libraries agree. The tool's digest goes to /dev/null and is
  // not compared.
  if (sodium != openssl) {
    std::fprintf(stderr, "the two digests differ\n");
    return 1;
  }
  std::printf("SHA-256 of %zu MiB in pieces of %zu bytes, best of %d (MiB/s)\n", mebibytes, kPiece,
              kRounds);
  std::printf("  libsodium crypto_hash_sha256  %8.0f\n", sodium_speed);
  std::printf("  OpenSSL EVP_sha256            %8.0f\n", openssl_speed);
  std::printf("  sha256sum (coreutils, tmpfs)  %8.0f\n", tool_speed);
  return 0;
}
