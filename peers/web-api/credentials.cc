/*
 * Turns passwords and authorization values into text that can be stored, and checks given ones
 * against it. A password goes through derive with a random salt and becomes one line that carries
 * its own round count and salt; to check a password, parse reads those back and derive runs again
 * on the given one. An authorization value is random text, stored as a plain SHA-256 digest. A
 * failing random source or digest ends the process, while malformed stored text only yields false.
 */
#include "peers/web-api/credentials.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "libs/base/random-bytes.h"
#include "libs/base/same-secret.h"

namespace tolvane::peers::web_api {
namespace credential_parts {

constexpr int kIterations = 20000;
// A kept hash asks for at most this many rounds, so that a damaged state cannot make a sign-in slow.
constexpr int kMostIterations = 200000;
constexpr std::size_t kSaltBytes = 16;
// The length of a PBKDF2 result and of a SHA-256 digest alike, so parse and is_digest both expect
// 64 hex digits.
constexpr std::size_t kHashBytes = 32;
constexpr std::string_view kScheme = "pbkdf2-sha256";

std::string hex(const unsigned char* bytes, std::size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

bool is_hex(std::string_view text, std::size_t digits) {
  return text.size() == digits && std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Without the system's random source or its digests the stand-in cannot keep a secret: it stops.
[[noreturn]] void stop(const char* what) {
  std::fprintf(stderr, "tolvane-web-api: %s\n", what);
  std::abort();
}

std::vector<unsigned char> random_bytes(std::size_t n) {
  std::vector<unsigned char> out(n);
  if (!fill_random(out)) stop("the system gives no random bytes");
  return out;
}

std::array<unsigned char, kHashBytes> derive(std::string_view password, const std::vector<unsigned char>& salt, int iterations) {
  std::array<unsigned char, kHashBytes> out{};
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(), static_cast<int>(salt.size()), iterations,
                        EVP_sha256(), static_cast<int>(out.size()), out.data()) != 1)
    stop("PBKDF2 is not available");
  return out;
}

struct Parsed {
  int iterations = 0;
  std::vector<unsigned char> salt;
  std::string hash;
};

bool parse(std::string_view stored, Parsed& out) {
  // Moves the text before the next '$' into field and leaves the rest in stored; false means there
  // was no '$'. After three takes, stored holds just the hash.
  auto take = [&](std::string_view& field) {
    auto cut = stored.find('$');
    field = stored.substr(0, cut);
    stored = cut == std::string_view::npos ? std::string_view{} : stored.substr(cut + 1);
    return cut != std::string_view::npos;
  };
  std::string_view scheme, iterations, salt;
  if (!take(scheme) || scheme != kScheme || !take(iterations) || !take(salt)) return false;
  // Six digits at most keep the number within an int for atoi: "999999" passes here and is refused
  // by the upper limit below.
  if (iterations.empty() || iterations.size() > 6 || !std::all_of(iterations.begin(), iterations.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  out.iterations = std::atoi(std::string(iterations).c_str());
  if (out.iterations < 1 || out.iterations > kMostIterations || !is_hex(salt, kSaltBytes * 2) || !is_hex(stored, kHashBytes * 2)) return false;
  // Digits are appended pair by pair, "1f" giving 31, so the caller must pass a Parsed whose salt
  // is still empty.
  for (std::size_t i = 0; i < salt.size(); i += 2) out.salt.push_back(static_cast<unsigned char>(std::stoi(std::string(salt.substr(i, 2)), nullptr, 16)));
  out.hash = std::string(stored);
  return true;
}

}  // namespace credential_parts

std::string hash_password(std::string_view password) {
  using namespace credential_parts;
  auto salt = random_bytes(kSaltBytes);
  auto hash = derive(password, salt, kIterations);
  return fmt::format("{}${}${}${}", kScheme, kIterations, hex(salt.data(), salt.size()), hex(hash.data(), hash.size()));
}

bool password_matches(std::string_view stored, std::string_view password) {
  using namespace credential_parts;
  Parsed p;
  if (!parse(stored, p)) return false;
  // The rounds come from the stored text, not from kIterations, so hashes made before a change of
  // that constant still match.
  auto hash = derive(password, p.salt, p.iterations);
  const std::string given = hex(hash.data(), hash.size());
  return same_secret(given, p.hash);
}

bool is_password_hash(std::string_view stored) {
  using namespace credential_parts;
  Parsed p;
  return parse(stored, p);
}

std::string new_authorization() {
  using namespace credential_parts;
  auto bytes = random_bytes(16);
  return "auth-" + hex(bytes.data(), bytes.size());
}

// No salt here: the same value must give the same digest again, since sessions are keyed by it.
std::string authorization_digest(std::string_view authorization) {
  using namespace credential_parts;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(authorization.data(), authorization.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    stop("SHA-256 is not available");
  return hex(digest, length);
}

bool is_digest(std::string_view text) { return credential_parts::is_hex(text, credential_parts::kHashBytes * 2); }

}  // namespace tolvane::peers::web_api
