// The WebDAV fields of the settings file, stored enciphered (AES-256-GCM) and plain everywhere else.
//
// Whether a field hook enciphers is decided by the encryption scope, a task-local flag that only
// the configuration store's file routines set around their conversion step; a front-end command
// converting the same record on another task at the same moment sees no flag and plain values.
// The key is 32 random bytes in ".encryption_key" in the application home. It is created once,
// exclusively and completely (written to a private temporary file, synced, then linked into
// place), so two first uses never make two keys and a crash never leaves a short key. A key file
// of the wrong length fails every decryption with "Invalid Length"; since nothing can have been
// enciphered with it, the next encryption copies it aside (".encryption_key.bad-<stamp>") and puts
// a new key in its place, so that the settings can be saved again. A symbolic link in the key's
// place, dangling or not, is never followed: it fails decryptions, and the next encryption moves the
// link aside (".encryption_key.bad-<stamp>") and makes a new key.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "libs/base/error.h"
#include "libs/encoding/base64.h"
#include "libs/json/value.h"
#include "libs/json/writer.h"
#include "libs/runtime/task-local.h"

namespace tolvane::config::encrypt {

// The task-local flag; present and true inside `with_encryption_scope`.
extern const runtime::TaskLocal<bool> ENCRYPTION_SCOPE;

// True when the current task is inside the encryption scope.
[[nodiscard]] bool encryption_active();

// Sets the flag for the current task while the synchronous `step` runs, restoring the previous
// state afterwards (also on an exception). Off a runtime task (a plain thread, a test) the flag is
// installed for the calling thread for the step's duration only.
class ScopeGuard {
 public:
  ScopeGuard();
  ~ScopeGuard();
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

 private:
  struct State;
  State* state_;
};

template <class F>
auto with_encryption_scope(F&& step) -> std::invoke_result_t<F&> {
  ScopeGuard guard;
  return step();
}

// The key bytes (whatever their number), created when the key file is missing. Errors: the home's
// error, "Failed to read encryption key: …", the random source's error, "Failed to create key
// directory: …", "Failed to save encryption key: …".
[[nodiscard]] Result<std::string> load_or_create_key();

// Standard Base64 (padded) of a fresh 12-byte nonce, the cipher text and the 16-byte tag. A key
// file that is not 32 bytes long is kept aside and replaced by a new key first (logged); "Invalid
// Length" (cause: the copy's error) when it cannot be kept aside, and nothing is replaced then.
[[nodiscard]] Result<std::string> encrypt_data(std::string_view plain);
// The inverse: the Base64 decoder's error, "Invalid encrypted data" under 12 bytes, "Decryption
// failed: …" when the rest does not authenticate, an error when the plain text is not UTF-8.
[[nodiscard]] Result<std::string> decrypt_data(std::string_view cipher);

// Standard Base64 with padding; the decoder refuses anything else (white space included).
using encoding::base64_encode;
using encoding::base64_decode;

// Inside the scope: the cipher text of the value's JSON form (a JSON string, or null when absent).
// Outside: nothing to do; the callers write the plain value. Shared by the YAML and JSON hooks.
[[nodiscard]] Result<std::string> encipher_field(const std::optional<std::string>& value);
// Inside the scope: an empty text is absent; any other text is deciphered and read as one JSON
// value that must be a string (the text) or null (absent).
[[nodiscard]] Result<std::optional<std::string>> decipher_field(std::string_view stored);

// A WebDAV field the lenient settings read left absent because its stored text could not be
// deciphered (no key file, another key, a key of the wrong length, a damaged text).
struct UndecipheredField {
  std::string key;    // "webdav_url", "webdav_username" or "webdav_password"
  std::string error;  // what deciphering answered ("Decryption failed: aead::Error", …)
};

// The JSON hooks of the WebDAV fields.
// Writer: outside the scope the plain string or null; inside, the cipher text as a string.
[[nodiscard]] Status serialize_encrypted_json(const std::optional<std::string>& value, json::Writer& out);
// Reader: null is absent; a string is its text outside the scope and deciphered inside it (the
// empty string then absent); any other kind is "invalid type: …, expected a string".
[[nodiscard]] Result<std::optional<std::string>> deserialize_encrypted_json(const json::Value& v);

}  // namespace tolvane::config::encrypt
