// A minisign key pair for one test, made with Debian's minisign tool in a private folder, and
// signatures made with it: the keys and packages that the updater's tests check, signed as a
// release is (prehashed, or in the legacy form with `legacy`).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "libs/encoding/base64.h"
#include "libs/test-support/temp-dir.h"

namespace tolvane::test_support {

class MinisignKeys {
 public:
  MinisignKeys() {
    std::string cmd = "minisign -G -W -p '" + pub().string() + "' -s '" + sec().string() + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << "minisign could not make a key pair";
  }

  // The public key file's text, and its Base64 as the updater configuration carries it.
  [[nodiscard]] std::string public_key_text() const { return read_file(pub()); }
  [[nodiscard]] std::string public_key_base64() const { return encoding::base64_encode(public_key_text()); }

  // The signature file's text for `payload` with that trusted comment.
  [[nodiscard]] std::string sign(std::string_view payload, const std::string& trusted_comment, bool legacy = false) const {
    auto file = dir_.path / "payload";
    auto sig = dir_.path / "payload.minisig";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << payload;
    std::filesystem::remove(sig);
    // The comment goes through a file so that tabs and quotes reach minisign unchanged.
    std::ofstream(dir_.path / "comment", std::ios::trunc) << trusted_comment;
    std::string cmd = "minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + sec().string() + "' -m '" +
                      file.string() + "' -x '" + sig.string() + "' -t \"$(cat '" + (dir_.path / "comment").string() +
                      "')\" >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << "minisign could not sign";
    return read_file(sig);
  }
  // The same as the Base64 that an update endpoint answers.
  [[nodiscard]] std::string sign_base64(std::string_view payload, const std::string& trusted_comment,
                                        bool legacy = false) const {
    return encoding::base64_encode(sign(payload, trusted_comment, legacy));
  }

 private:
  [[nodiscard]] std::filesystem::path pub() const { return dir_.path / "key.pub"; }
  [[nodiscard]] std::filesystem::path sec() const { return dir_.path / "key.sec"; }
  TempDir dir_{"tvn-minisign"};
};

}  // namespace tolvane::test_support
