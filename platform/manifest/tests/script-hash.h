// The tests' own reckoning of a script's policy hash ("'sha256-BASE64'"), worked out apart from the
// generator so that a table holding a wrong hash is caught.
#pragma once

#include <string>

#include <openssl/evp.h>

namespace tolvane::platform::manifest::testing {

inline std::string sha256_expression(const std::string& bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  std::string b64(64, '\0');
  b64.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), d, n));
  return "'sha256-" + b64 + "'";
}

}  // namespace tolvane::platform::manifest::testing
