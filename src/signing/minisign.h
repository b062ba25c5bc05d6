#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace orvalesta {

// A minisign public key: what the base64 line of a minisign.pub holds after its "Ed".
struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> ed25519{};
};

// One key from the base64 line of a minisign.pub.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_line);

// Keys separated by ";" (a current and a backup key, say); blanks around each are ignored and an
// empty text gives no key.
Result<std::vector<MinisignPublicKey>> parse_minisign_public_keys(std::string_view text);

// The key ID as minisign 0.12 prints it: the little-endian number in 16 uppercase hex digits
// (minisign 0.11 left out leading zeros).
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

// Checks a .minisig against the signed file's bytes and the keys: the prehashed signature (Ed25519
// over the file's BLAKE2b-512) by one of the keys, and the global signature over the trusted
// comment. A legacy signature over the file itself is refused. Gives the trusted comment; the
// error says what was wrong.
Result<std::string> verify_minisign(std::string_view signed_bytes, std::string_view signature_file,
                                    std::span<const MinisignPublicKey> keys);

}  // namespace orvalesta
