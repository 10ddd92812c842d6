#include "src/config/encrypt.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <span>
#include <mutex>
#include <sstream>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "libs/base/clock.h"
#include "libs/base/random-bytes.h"
#include "libs/base/utf8.h"
#include "libs/logging/log.h"
#include "libs/json/decode.h"
#include "libs/json/reader.h"
#include "src/config/keep-aside.h"
#include "src/utils/dirs.h"
#include "libs/files/read-file.h"
#include "libs/files/write-file.h"

namespace tolvane::config::encrypt {

namespace fs = std::filesystem;

const runtime::TaskLocal<bool> ENCRYPTION_SCOPE;

bool encryption_active() {
  auto v = ENCRYPTION_SCOPE.get();
  return v.has_value() && *v;
}

struct ScopeGuard::State {
  std::shared_ptr<runtime::TaskContext> ctx;
  runtime::TaskContext::ScopeId id = 0;
  std::optional<runtime::detail::ContextInstall> install;
};

ScopeGuard::ScopeGuard() : state_(new State) {
  state_->ctx = runtime::current_task_context();
  if (!state_->ctx) {
    // No task runs on this thread: a context of our own, installed only while the step runs.
    state_->ctx = std::make_shared<runtime::TaskContext>();
    state_->install.emplace(state_->ctx.get());
  }
  state_->id = state_->ctx->enter(&ENCRYPTION_SCOPE, std::make_shared<const bool>(true));
}

ScopeGuard::~ScopeGuard() {
  state_->ctx->leave(state_->id);
  delete state_;
}

namespace {

constexpr std::size_t kKeyLength = 32;
constexpr std::size_t kNonceLength = 12;
constexpr std::size_t kTagLength = 16;

// The key file itself: a link in its place is refused, never followed.
constexpr files::ReadRule kKeyRule{files::kConfigFileRule.max_bytes, false};

Result<std::string> read_key(const fs::path& path) {
  auto bytes = files::read_whole_file(path, kKeyRule);
  if (!bytes) return fail(fmt::format("Failed to read encryption key: {}", bytes.error().message()));
  return bytes;
}

enum class Publish { Create, Replace };

// Writes the key through a private temporary file: the key file appears whole or not at all, and of
// two first uses only one creates it (the other finds it there and reads it). `Replace` puts it over
// what is there instead (a link in the key's place is replaced, never followed). The folder is
// synced too, so the key is on the disk before any cipher text made with it.
Status publish_key(const fs::path& path, std::span<const unsigned char, kKeyLength> key, Publish how) {
  auto placed = files::write_file_into_place(
      path, [key](files::FileOutput& out) { return out.write({reinterpret_cast<const char*>(key.data()), key.size()}); },
      {.mode = 0600, .placement = how == Publish::Replace ? files::Placement::Replace : files::Placement::CreateOnly});
  if (!placed) return fail(fmt::format("Failed to save encryption key: {}", placed.error().root_cause()));
  return {};
}

Result<std::string> usable_key() {
  auto key = TVN_TRY(load_or_create_key());
  if (key.size() != kKeyLength) return fail("Invalid Length");
  return key;
}

// Two encryptions that find the same unusable key replace it once.
std::mutex g_replace_mu;

bool is_link(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Moves the link itself (not what it points to) to the first free "NAME.bad-<stamp>": the user's
// link is kept and the key's place is free. Nothing when it cannot be moved.
std::optional<fs::path> move_link_aside(const fs::path& path) {
  const auto now = std::chrono::system_clock::to_time_t(clock().system_now());
  const std::string stamp = fmt::format("{:%Y%m%d-%H%M%S}", fmt::gmtime(now));
  for (int n = 0; n < 1000; ++n) {
    fs::path aside = path;
    aside += ".bad-" + stamp + (n == 0 ? "" : fmt::format("-{}", n));
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno != EEXIST) break;
  }
  return std::nullopt;
}

// A link in the key's place is not believed: whatever it points to (or nothing) was put there by
// someone else. It is kept aside and a new key takes its place.
Status replace_linked_key(const fs::path& path) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(path, ec);
  const auto kept = move_link_aside(path);
  unsigned char fresh[kKeyLength];
  TVN_TRY(fill_random(fresh));
  TVN_TRY(publish_key(path, fresh, kept ? Publish::Create : Publish::Replace));
  LOG_WARN(LogType::Config, "the encryption key {} was a symbolic link to {}, which is not used as a key; {}a new key replaces it",
           path.string(), target.string(), kept ? fmt::format("the link is kept in {} and ", kept->string()) : "");
  return {};
}

// A key of the wrong length enciphered nothing: it is kept aside and a new key takes its place.
Status replace_wrong_length_key(const fs::path& path, std::size_t length) {
  auto kept = copy_unreadable_aside(path);
  if (!kept) return fail(std::move(kept).error().context("Invalid Length"));
  unsigned char fresh[kKeyLength];
  TVN_TRY(fill_random(fresh));
  TVN_TRY(publish_key(path, fresh, Publish::Replace));
  if (*kept)
    LOG_WARN(LogType::Config, "the encryption key {} was {} bytes long instead of {}; it is kept in {} and a new key replaces it",
             path.string(), length, kKeyLength, (*kept)->string());
  else
    LOG_WARN(LogType::Config, "the encryption key {} was {} bytes long instead of {}; a new key replaces it",
             path.string(), length, kKeyLength);
  return {};
}

// Before an encryption: a key file that is a link or of the wrong length is replaced.
Result<std::string> replace_unusable_key() {
  std::lock_guard lock(g_replace_mu);
  auto home = TVN_TRY(utils::dirs::app_home_dir());
  const fs::path path = home / ".encryption_key";
  if (is_link(path)) {
    TVN_TRY(replace_linked_key(path));
  } else {
    auto key = TVN_TRY(load_or_create_key());
    if (key.size() == kKeyLength) return key;  // replaced meanwhile
    TVN_TRY(replace_wrong_length_key(path, key.size()));
  }
  auto now = TVN_TRY(read_key(path));
  if (now.size() != kKeyLength) return fail("Invalid Length");
  return now;
}

Result<std::string> key_for_encryption() {
  auto key = load_or_create_key();
  if (key && key->size() == kKeyLength) return key;
  if (!key) {
    auto home = utils::dirs::app_home_dir();
    if (!home || !is_link(*home / ".encryption_key")) return key;
  }
  return replace_unusable_key();
}

struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

}  // namespace

Result<std::string> load_or_create_key() {
  auto home = TVN_TRY(utils::dirs::app_home_dir());
  fs::path path = home / ".encryption_key";
  // A link counts as there (and is refused by the read), dangling or not.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return read_key(path);

  unsigned char key[kKeyLength];
  TVN_TRY(fill_random(key));
  std::error_code ec;
  fs::create_directories(home, ec);
  if (ec) return fail(fmt::format("Failed to create key directory: {}", ec.message()));
  TVN_TRY(publish_key(path, key, Publish::Create));
  // Read back what is in place: our key, or the one another first use published before us.
  return read_key(path);
}

Result<std::string> encrypt_data(std::string_view plain) {
  auto key = TVN_TRY(key_for_encryption());
  unsigned char nonce[kNonceLength];
  TVN_TRY(fill_random(nonce));
  CipherCtx ctx;
  std::string out(kNonceLength + plain.size() + kTagLength, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  std::memcpy(o, nonce, kNonceLength);
  int len = 0;
  auto k = reinterpret_cast<const unsigned char*>(key.data());
  if (!ctx.p || EVP_EncryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_IVLEN, kNonceLength, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.p, nullptr, nullptr, k, nonce) != 1 ||
      (plain.size() > 0 &&
       EVP_EncryptUpdate(ctx.p, o + kNonceLength, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                         static_cast<int>(plain.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.p, o + kNonceLength + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_GET_TAG, kTagLength, o + kNonceLength + plain.size()) != 1)
    return fail("Encryption failed: the cipher refused the data");
  return base64_encode(out);
}

Result<std::string> decrypt_data(std::string_view cipher) {
  auto key = TVN_TRY(usable_key());
  auto raw = TVN_TRY(base64_decode(cipher));
  if (raw.size() < kNonceLength) return fail("Invalid encrypted data");
  if (raw.size() < kNonceLength + kTagLength) return fail("Decryption failed: aead::Error");
  auto* r = reinterpret_cast<unsigned char*>(raw.data());
  std::size_t body = raw.size() - kNonceLength - kTagLength;
  std::string plain(body, '\0');
  auto* p = reinterpret_cast<unsigned char*>(plain.data());
  CipherCtx ctx;
  int len = 0;
  auto k = reinterpret_cast<const unsigned char*>(key.data());
  bool ok = ctx.p && EVP_DecryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_IVLEN, kNonceLength, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.p, nullptr, nullptr, k, r) == 1 &&
            (body == 0 || EVP_DecryptUpdate(ctx.p, p, &len, r + kNonceLength, static_cast<int>(body)) == 1) &&
            EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_TAG, kTagLength, r + kNonceLength + body) == 1 &&
            EVP_DecryptFinal_ex(ctx.p, p + len, &len) == 1;
  if (!ok) return fail("Decryption failed: aead::Error");
  if (!valid_utf8(plain)) return fail("invalid utf-8 in the decrypted text");
  return plain;
}

Result<std::string> encipher_field(const std::optional<std::string>& value) {
  return encrypt_data(value ? json::quote(*value) : std::string("null"));
}

Result<std::optional<std::string>> decipher_field(std::string_view stored) {
  if (stored.empty()) return std::optional<std::string>();
  auto plain = TVN_TRY(decrypt_data(stored));
  auto v = TVN_TRY(json::parse_strict(plain));
  if (v.is_null()) return std::optional<std::string>();
  if (v.is_string()) return std::optional<std::string>(std::move(v.as_string()));
  return std::unexpected(json::invalid_type(v, "a string"));
}

Status serialize_encrypted_json(const std::optional<std::string>& value, json::Writer& out) {
  if (!encryption_active()) {
    if (value)
      out.string(*value);
    else
      out.null();
    return {};
  }
  auto cipher = TVN_TRY(encipher_field(value));
  out.string(cipher);
  return {};
}

Result<std::optional<std::string>> deserialize_encrypted_json(const json::Value& v) {
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, "a string"));
  if (!encryption_active()) return std::optional<std::string>(v.as_string());
  return decipher_field(v.as_string());
}

}  // namespace tolvane::config::encrypt
