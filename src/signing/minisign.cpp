#include "signing/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <optional>

namespace orvalesta {

namespace {

constexpr std::string_view kKeyAlgorithm = "Ed";
constexpr std::string_view kPrehashedAlgorithm = "ED";
constexpr std::string_view kLegacyAlgorithm = "Ed";
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

constexpr std::size_t kAlgorithmSize = 2;
constexpr std::size_t kKeyIdSize = 8;
constexpr std::size_t kPublicKeyBlobSize = kAlgorithmSize + kKeyIdSize + crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t kSignatureBlobSize = kAlgorithmSize + kKeyIdSize + crypto_sign_BYTES;
static_assert(kPublicKeyBlobSize == 42 && kSignatureBlobSize == 74);
static_assert(crypto_generichash_BYTES_MAX == 64, "the prehash is BLAKE2b-512");

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Exactly `size` bytes from standard base64 with padding; nothing for anything else.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text, std::size_t size) {
  std::vector<std::uint8_t> bytes(size + 1);
  std::size_t decoded = 0;
  const char* end = nullptr;
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &decoded,
                        &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || decoded != size)
    return std::nullopt;
  bytes.resize(size);
  return bytes;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The four lines of a .minisig, each without its line end (LF, or CRLF from an editor).
struct SignatureLines {
  std::string_view untrusted_comment;
  std::string_view signature;
  std::string_view trusted_comment;
  std::string_view global_signature;
};

std::optional<SignatureLines> split_signature_file(std::string_view text) {
  std::array<std::string_view, 4> lines{};
  for (std::string_view& line : lines) {
    if (text.empty()) return std::nullopt;
    const std::size_t end = std::min(text.find('\n'), text.size());
    line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  if (text.find_first_not_of("\r\n") != std::string_view::npos) return std::nullopt;
  if (!lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix))
    return std::nullopt;
  return SignatureLines{lines[0], lines[1], lines[2].substr(kTrustedPrefix.size()), lines[3]};
}

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::ranges::equal(a, b);
}

bool has_key_id(const MinisignPublicKey& key, std::span<const std::uint8_t> key_id) {
  return same_bytes(key.key_id, key_id);
}

std::array<std::uint8_t, crypto_generichash_BYTES_MAX> blake2b_512(std::string_view bytes) {
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size(), nullptr, 0);
  return hash;
}

bool ed25519_verifies(std::span<const std::uint8_t> signature,
                      std::span<const std::uint8_t> message, const MinisignPublicKey& key) {
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     key.ed25519.data()) == 0;
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_line) {
  if (!sodium_ready()) return fail("Cannot start libsodium");
  const auto blob = decode_base64(base64_line, kPublicKeyBlobSize);
  if (!blob || !std::equal(kKeyAlgorithm.begin(), kKeyAlgorithm.end(), blob->begin()))
    return fail("Not a minisign public key: " + std::string(base64_line));
  MinisignPublicKey key;
  std::copy_n(blob->begin() + kAlgorithmSize, kKeyIdSize, key.key_id.begin());
  std::copy_n(blob->begin() + kAlgorithmSize + kKeyIdSize, key.ed25519.size(), key.ed25519.begin());
  return key;
}

Result<std::vector<MinisignPublicKey>> parse_minisign_public_keys(std::string_view text) {
  std::vector<MinisignPublicKey> keys;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find(';'), text.size());
    const std::string_view item = trim_blanks(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
    if (item.empty()) continue;
    Result<MinisignPublicKey> key = parse_minisign_public_key(item);
    if (!key) return std::unexpected(key.error());
    keys.push_back(*key);
  }
  return keys;
}

std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  constexpr std::string_view kDigits = "0123456789ABCDEF";
  std::string text;
  for (auto byte = key_id.rbegin(); byte != key_id.rend(); ++byte) {
    text.push_back(kDigits[*byte >> 4]);
    text.push_back(kDigits[*byte & 0x0F]);
  }
  return text;
}

Result<std::string> verify_minisign(std::string_view signed_bytes, std::string_view signature_file,
                                    std::span<const MinisignPublicKey> keys) {
  if (!sodium_ready()) return fail("Cannot start libsodium");
  const std::optional<SignatureLines> lines = split_signature_file(signature_file);
  if (!lines) return fail("the signature file is not in minisign's format");
  const auto blob = decode_base64(lines->signature, kSignatureBlobSize);
  const auto global = decode_base64(lines->global_signature, crypto_sign_BYTES);
  if (!blob || !global) return fail("the signature file is not in minisign's format");

  const std::string_view algorithm(reinterpret_cast<const char*>(blob->data()), kAlgorithmSize);
  if (algorithm == kLegacyAlgorithm)
    return fail("a legacy signature, not over the file's BLAKE2b-512 hash, is refused");
  if (algorithm != kPrehashedAlgorithm)
    return fail("the signature file is not in minisign's format");
  const std::span<const std::uint8_t> key_id(blob->data() + kAlgorithmSize, kKeyIdSize);
  const std::span<const std::uint8_t> signature(blob->data() + kAlgorithmSize + kKeyIdSize,
                                                crypto_sign_BYTES);
  if (std::ranges::none_of(keys, [&](const auto& key) { return has_key_id(key, key_id); })) {
    std::array<std::uint8_t, kKeyIdSize> id{};
    std::ranges::copy(key_id, id.begin());
    return fail("signed with an unknown key (key ID " + key_id_text(id) + ")");
  }

  // The global signature covers the file's signature and the trusted comment together.
  std::vector<std::uint8_t> global_message(signature.begin(), signature.end());
  global_message.insert(global_message.end(), lines->trusted_comment.begin(),
                        lines->trusted_comment.end());
  // Two keys may share an ID (it is only 64 bits): each one with it is tried.
  const auto prehash = blake2b_512(signed_bytes);
  bool file_signature_holds = false;
  for (const MinisignPublicKey& key : keys) {
    if (!has_key_id(key, key_id) || !ed25519_verifies(signature, prehash, key)) continue;
    if (ed25519_verifies(*global, global_message, key)) return std::string(lines->trusted_comment);
    file_signature_holds = true;
  }
  if (!file_signature_holds) return fail("the signature does not match the file");
  return fail("the signature of the trusted comment does not match");
}

}  // namespace orvalesta
