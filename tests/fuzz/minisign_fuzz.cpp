// Any bytes as minisign public keys, a .minisig and the file it signs (separated by NUL bytes).
// Keys that are read are what their base64 says, and read back the same when written out again;
// a key ID prints as 16 hex digits, the last byte first. A signature that verifies gives its
// trusted comment, verifies whatever the order of the keys, and no longer verifies once one byte
// is added to the file; a refusal is one of the texts that name what was wrong.
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "signing/minisign.h"

namespace {

using orvalesta::MinisignPublicKey;
using orvalesta::fuzz::require;

// The next part of the input, up to a NUL byte or its end.
std::string_view next_part(std::string_view& input) {
  const std::size_t end = std::min(input.find('\0'), input.size());
  const std::string_view part = input.substr(0, end);
  input.remove_prefix(std::min(end + 1, input.size()));
  return part;
}

std::string base64_line(const MinisignPublicKey& key) {
  std::string blob = "Ed";
  blob.append(key.key_id.begin(), key.key_id.end());
  blob.append(key.ed25519.begin(), key.ed25519.end());
  std::string text(sodium_base64_encoded_len(blob.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(blob.data()),
                    blob.size(), sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // its terminating NUL
  return text;
}

bool same_keys(const std::vector<MinisignPublicKey>& a, const std::vector<MinisignPublicKey>& b) {
  return std::ranges::equal(a, b, [](const auto& x, const auto& y) {
    return x.key_id == y.key_id && x.ed25519 == y.ed25519;
  });
}

void check_keys(const std::vector<MinisignPublicKey>& keys) {
  std::string joined;
  for (const MinisignPublicKey& key : keys) {
    const std::string id = orvalesta::key_id_text(key.key_id);
    require(id.size() == 16 &&
                std::ranges::all_of(
                    id, [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }),
            "a key ID prints as 16 uppercase hex digits");
    require(std::stoull(id, nullptr, 16) >> 56 == key.key_id[7], "its last byte comes first");
    joined += base64_line(key) + ";";
  }
  const auto again = orvalesta::parse_minisign_public_keys(joined);
  require(again && same_keys(*again, keys), "keys written out read back the same");
}

// The third line of the signature file, after its prefix and without its line end.
std::string_view trusted_comment_line(std::string_view signature) {
  for (int line = 0; line < 2; ++line) signature.remove_prefix(signature.find('\n') + 1);
  std::string_view third = signature.substr(0, signature.find('\n'));
  if (third.ends_with('\r')) third.remove_suffix(1);
  third.remove_prefix(std::string_view("trusted comment: ").size());
  return third;
}

bool is_known_refusal(const std::string& text) {
  constexpr std::array<std::string_view, 4> kRefusals = {
      "the signature file is not in minisign's format",
      "a legacy signature, not over the file's BLAKE2b-512 hash, is refused",
      "the signature does not match the file",
      "the signature of the trusted comment does not match",
  };
  return text.starts_with("signed with an unknown key (key ID ") ||
         std::ranges::find(kRefusals, text) != kRefusals.end();
}

void check_verification(std::string_view file, std::string_view signature,
                        std::vector<MinisignPublicKey> keys) {
  const auto verified = orvalesta::verify_minisign(file, signature, keys);
  if (!verified) {
    require(is_known_refusal(verified.error().text), "a refusal names what was wrong");
    return;
  }
  require(*verified == trusted_comment_line(signature), "a signature gives its trusted comment");
  std::ranges::reverse(keys);
  require(orvalesta::verify_minisign(file, signature, keys).has_value(),
          "a signature verifies whatever the order of the keys");
  const std::string longer = std::string(file) + "x";
  const auto changed = orvalesta::verify_minisign(longer, signature, keys);
  require(!changed && changed.error().text == "the signature does not match the file",
          "a signature does not hold for a changed file");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = orvalesta::fuzz::as_text(data, size);
  const std::string_view keys_text = next_part(input);
  const std::string_view signature = next_part(input);
  const std::string_view file = input;

  const auto keys = orvalesta::parse_minisign_public_keys(keys_text);
  if (!keys) {
    require(keys.error().text.starts_with("Not a minisign public key: "),
            "a refused key is named as no minisign public key");
    return 0;
  }
  check_keys(*keys);
  check_verification(file, signature, *keys);
  return 0;
}
