/*
 * Reads minisign key and signature files and verifies payloads against them. Text is split into
 * lines, each Base64 line is decoded and checked for its exact length, and the bytes are then cut
 * into fixed fields. The `decode_` functions only add an outer Base64 and UTF-8 step before the
 * same parsers. `verify` takes the parsed values and returns the trusted comment only after both
 * signatures hold.
 */
#include "libs/minisign/minisign.h"

#include <sodium.h>

#include <vector>

#include <fmt/format.h>

#include "libs/base/utf8.h"
#include "libs/encoding/base64.h"

namespace tolvane::minisign {

namespace {

// The trailing space is part of both prefixes; a line without it is refused.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// The file's lines without their line ends; a final line end is optional, a carriage return before
// one is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, so they are valid only as long as the caller's buffer.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    // Without a line end `nl` is npos, `substr` takes the rest, and the loop stops after that
    // line.
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    // "a\nb\n" leaves an empty rest and gives two lines, while "a\nb\n\n" gives a third, empty
    // one, which the parsers' line counts refuse.
    text.remove_prefix(nl + 1);
  }
  return out;
}

Result<std::string> decoded_line(std::string_view line, std::size_t size, std::string_view what) {
  auto bytes = encoding::base64_decode(line);
  if (!bytes) return std::unexpected(std::move(bytes.error()).context(fmt::format("invalid {} encoding", what)));
  // The exact size is what lets the parsers cut fields at fixed offsets without further bounds
  // checks.
  if (bytes->size() != size) return fail(fmt::format("invalid {} length: {} bytes, not {}", what, bytes->size(), size));
  return bytes;
}

// `from` must hold at least N bytes; the loop does not check. The callers pass slices of lines
// whose length `decoded_line` has confirmed.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::string_view from) {
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(from[i]);
}

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

bool sodium_ready() {
  // `sodium_init` returns 1 when the library was already initialised, so only a negative value is
  // a failure. The static runs it once, even with several threads calling, and remembers the
  // result.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

Result<std::string> text_of(std::string_view base64, std::string_view what) {
  auto text = encoding::base64_decode(base64);
  if (!text) return std::unexpected(std::move(text.error()).context(fmt::format("invalid {} encoding", what)));
  // Checked before parsing because the trusted comment is handed on as text, inside the result of
  // `verify`.
  if (!valid_utf8(*text)) return fail(fmt::format("the {} is not UTF-8 text", what));
  return text;
}

}  // namespace

std::string key_id_text(const KeyId& id) {
  // minisign prints the number without leading zeros.
  std::uint64_t n = 0;
  // The last byte is the most significant, so the walk goes backwards: bytes 01 02 00 00 00 00 00
  // 00 give 0x201, printed as "201".
  for (auto it = id.rbegin(); it != id.rend(); ++it) n = (n << 8) | *it;
  return fmt::format("{:X}", n);
}

Result<PublicKey> parse_public_key(std::string_view file_text) {
  auto lines = lines_of(file_text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
    return fail("invalid minisign public key: expected an untrusted comment line and a key line");
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the Ed25519 key.
  auto raw = TVN_TRY(with_context(decoded_line(lines[1], 42, "public key"), "invalid minisign public key"));
  if (raw.substr(0, 2) != "Ed") return fail("invalid minisign public key: unsupported signature algorithm");
  PublicKey key;
  copy_into(key.key_id, std::string_view(raw).substr(2, 8));
  copy_into(key.key, std::string_view(raw).substr(10, 32));
  return key;
}

Result<Signature> parse_signature(std::string_view file_text) {
  auto lines = lines_of(file_text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return fail("invalid minisign signature: expected an untrusted comment, the signature, a trusted comment "
                "and the global signature");
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
  auto raw = TVN_TRY(with_context(decoded_line(lines[1], 74, "signature"), "invalid minisign signature"));
  Signature sig;
  std::string_view alg = std::string_view(raw).substr(0, 2);
  // The case of the second letter decides what was signed: "Ed" the payload itself, "ED" its hash.
  if (alg == "Ed") sig.algorithm = Signature::Algorithm::Legacy;
  else if (alg == "ED") sig.algorithm = Signature::Algorithm::Prehashed;
  else return fail("invalid minisign signature: unsupported signature algorithm");
  copy_into(sig.key_id, std::string_view(raw).substr(2, 8));
  copy_into(sig.signature, std::string_view(raw).substr(10, 64));
  // Kept byte for byte after the prefix, without trimming, because the global signature covers
  // exactly these bytes.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = TVN_TRY(with_context(decoded_line(lines[3], 64, "global signature"), "invalid minisign signature"));
  copy_into(sig.global_signature, global);
  return sig;
}

Result<PublicKey> decode_public_key(std::string_view base64) {
  auto text = TVN_TRY(text_of(base64, "public key"));
  return parse_public_key(text);
}

Result<Signature> decode_signature(std::string_view base64) {
  auto text = TVN_TRY(text_of(base64, "signature"));
  return parse_signature(text);
}

Result<std::string> verify(const PublicKey& key, const Signature& signature, std::string_view payload) {
  if (!sodium_ready()) return fail("the signature library could not be initialised");
  // Comparing the ids first lets a wrong key be reported with both ids, not as a plain signature
  // mismatch.
  if (signature.key_id != key.key_id)
    return fail(fmt::format("the signature was made with key {}, not with the trusted key {}",
                            key_id_text(signature.key_id), key_id_text(key.key_id)));
  // The maximum size is 64 bytes, which makes the hash BLAKE2b-512. A shorter digest would be a
  // different hash and no prehashed signature would match.
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  const unsigned char* message = bytes_of(payload);
  unsigned long long length = payload.size();
  if (signature.algorithm == Signature::Algorithm::Prehashed) {
    crypto_generichash(digest.data(), digest.size(), bytes_of(payload), payload.size(), nullptr, 0);
    // `message` now points into `digest`, which is declared outside this block so that it is still
    // alive at the check below.
    message = digest.data();
    length = digest.size();
  }
  if (crypto_sign_verify_detached(signature.signature.data(), message, length, key.key.data()) != 0)
    return fail("the signature does not match the data");
  // The global signature covers the 64 raw signature bytes followed by the comment, so a comment
  // cannot be moved to another signature.
  std::string signed_comment(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  signed_comment += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(), bytes_of(signed_comment), signed_comment.size(),
                                  key.key.data()) != 0)
    return fail("the global signature does not match the trusted comment");
  return signature.trusted_comment;
}

}  // namespace tolvane::minisign
