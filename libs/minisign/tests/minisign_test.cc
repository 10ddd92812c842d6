/*
 * Tests minisign reading and verification with key pairs made by a test helper. Both signature
 * forms must verify and return their comment. A changed payload, an edited comment and a foreign
 * key must each fail with their own message. Files that deviate from the strict form must be
 * refused while decoding, before any verification.
 */
#include "libs/minisign/minisign.h"

#include <gtest/gtest.h>

#include "libs/encoding/base64.h"
#include "libs/test-support/minisign-keys.h"

namespace tolvane::minisign {
namespace {

using test_support::MinisignKeys;

// The signature file's lines, to edit one of them.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  for (char c : text) {
    // `std::exchange` hands the finished line over and leaves `line` empty for the next one.
    if (c == '\n') out.push_back(std::exchange(line, {}));
    else line += c;
  }
  if (!line.empty()) out.push_back(line);
  return out;
}
std::string joined(const std::vector<std::string>& ls) {
  std::string out;
  // Each line gets a line end, the last one too, so an edited file keeps the shape that the parser
  // accepts.
  for (const auto& l : ls) out += l + "\n";
  return out;
}

TEST(UpdaterMinisign, BothSignatureFormsVerifyAndAnswerTheTrustedComment) {
  MinisignKeys keys;
  auto key = decode_public_key(keys.public_key_base64());
  ASSERT_TRUE(key) << key.error().full();
  // The id is printed in the key file's comment the way minisign writes it.
  EXPECT_NE(keys.public_key_text().find(key_id_text(key->key_id)), std::string::npos);
  // One key in sixteen has a leading zero digit, which minisign leaves out.
  EXPECT_EQ(key_id_text(KeyId{0x0f, 0xee, 0xdd, 0xcc, 0xbb, 0xaa, 0x99, 0x08}), "899AABBCCDDEE0F");
  // Bytes are read from the last to the first, so the seven zero bytes are leading zeros and only
  // "1" remains.
  EXPECT_EQ(key_id_text(KeyId{0x01, 0, 0, 0, 0, 0, 0, 0}), "1");
  // The tabs and the several fields show that the comment comes back whole and unparsed.
  const std::string comment = "timestamp:1700000000\tfile:TolvaneVPN_2.0.3_x64-setup.exe\tversion:v2.0.3";
  for (bool legacy : {false, true}) {
    auto sig = decode_signature(keys.sign_base64("package bytes", comment, legacy));
    ASSERT_TRUE(sig) << sig.error().full();
    EXPECT_EQ(sig->algorithm, legacy ? Signature::Algorithm::Legacy : Signature::Algorithm::Prehashed);
    auto verified = verify(*key, *sig, "package bytes");
    ASSERT_TRUE(verified) << verified.error().full();
    EXPECT_EQ(*verified, comment);
  }
}

TEST(UpdaterMinisign, ChangedPayloadEditedCommentAndForeignKeyAreRefused) {
  MinisignKeys keys, other;
  auto key = *decode_public_key(keys.public_key_base64());
  const std::string text = keys.sign("package bytes", "version:2.0.3");

  for (bool legacy : {false, true}) {
    auto sig = *parse_signature(keys.sign("package bytes", "version:2.0.3", legacy));
    // Same length, only the last byte differs. Both forms are tried because one checks the payload
    // and the other its hash.
    auto r = verify(key, sig, "package bytez");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the signature does not match the data");
  }

  auto edited = lines(text);
  // Only the comment text changes; the two signature lines stay as they were made for
  // "version:2.0.3".
  edited[2] = "trusted comment: version:2.0.4";
  auto tampered = parse_signature(joined(edited));
  // Parsing checks the form alone, so the edited file still parses and the refusal has to come
  // from `verify`.
  ASSERT_TRUE(tampered);
  auto r = verify(key, *tampered, "package bytes");
  ASSERT_FALSE(r);
  // This message also shows that the payload signature held, since that one is checked first.
  EXPECT_EQ(r.error().message(), "the global signature does not match the trusted comment");

  auto foreign = verify(*decode_public_key(other.public_key_base64()), *parse_signature(text), "package bytes");
  ASSERT_FALSE(foreign);
  // The key ids differ, so the refusal comes before any signature is computed over the payload.
  EXPECT_NE(foreign.error().message().find("not with the trusted key"), std::string::npos);
}

TEST(UpdaterMinisign, OnlyTheStrictFormsAreRead) {
  MinisignKeys keys;
  const std::string sig = keys.sign("x", "version:2.0.3");
  const std::string b64 = encoding::base64_encode(sig);
  struct Case {
    std::string name, base64;
  };
  auto key_line = lines(sig)[1];
  std::vector<Case> bad = {
      {"trailing blank after the Base64", b64 + " "},
      {"URL-safe alphabet", [&] {
         // If the text happens to hold neither '+' nor '/', the swap changes nothing. A '-' is
         // then appended so that the case still contains a character outside the standard
         // alphabet.
         auto s = b64;
         for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
         return s == b64 ? s + "-" : s;
       }()},
      {"not UTF-8", encoding::base64_encode("untrusted comment: \xff\n" + key_line + "\n")},
      {"three lines", encoding::base64_encode(joined({lines(sig)[0], lines(sig)[1], lines(sig)[2]}))},
      {"short signature line", encoding::base64_encode(joined({lines(sig)[0], "RUQ=", lines(sig)[2], lines(sig)[3]}))},
  };
  // The short line "RUQ=" is valid Base64 but decodes to two bytes instead of 74, so the length
  // check refuses it.
  for (const auto& c : bad) EXPECT_FALSE(decode_signature(c.base64)) << c.name;
  // The two-line shape of a key file is right here, but the line holds 74 bytes where a key has
  // 42.
  EXPECT_FALSE(decode_public_key(encoding::base64_encode("untrusted comment: k\n" + key_line + "\n")))
      << "a signature line is no key";
  // The unedited text is accepted, so the refusals above come from the edits and not from the
  // sample itself.
  EXPECT_TRUE(decode_signature(b64));
}

}  // namespace
}  // namespace tolvane::minisign
