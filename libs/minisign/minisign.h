// Minisign signatures, checked: the public key and signature files that minisign writes, and the
// verification of a payload against them (Ed25519 over the payload, or over its BLAKE2b-512 hash in
// the prehashed form "ED"), including the global signature that binds the trusted comment.
//
// The verification answers the trusted comment, and only a comment whose global signature holds: a
// comment edited after signing fails, so a caller may act on what it says (the version a package was
// signed for). Keys and signatures travel as the Base64 of their file's text; that Base64 is read
// strictly, so a signature has one spelling.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "libs/base/error.h"

namespace tolvane::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  enum class Algorithm { Legacy, Prehashed };  // "Ed": over the payload; "ED": over its BLAKE2b-512
  Algorithm algorithm = Algorithm::Prehashed;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // after "trusted comment: ", as signed
  std::array<std::uint8_t, 64> global_signature{};
};

// A key id as minisign prints it: the id read as a little-endian number, in upper-case hex digits
// without leading zeros.
[[nodiscard]] std::string key_id_text(const KeyId& id);

// The text of a public key file: an "untrusted comment: " line, then the Base64 of the 42-byte key.
[[nodiscard]] Result<PublicKey> parse_public_key(std::string_view file_text);
// The text of a signature file: an untrusted comment line, the Base64 of the 74-byte signature, a
// "trusted comment: " line and the Base64 of the 64-byte global signature.
[[nodiscard]] Result<Signature> parse_signature(std::string_view file_text);

// The same from the Base64 of the file's text (strict Base64, then UTF-8, then the file).
[[nodiscard]] Result<PublicKey> decode_public_key(std::string_view base64);
[[nodiscard]] Result<Signature> decode_signature(std::string_view base64);

// Checks the key id, the signature over `payload` and the global signature over the signature and
// its trusted comment; answers the trusted comment.
[[nodiscard]] Result<std::string> verify(const PublicKey& key, const Signature& signature, std::string_view payload);

}  // namespace tolvane::minisign
