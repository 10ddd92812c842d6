// The stand-in's secrets as a service keeps them: a password only as a salted PBKDF2 hash, a
// sign-in's authorization value only as its SHA-256 digest. The plain values pass through the
// stand-in's memory on their way in and out and are never kept, so the state it writes to disk holds
// nothing a reader could sign in with.
#pragma once

#include <string>
#include <string_view>

namespace tolvane::peers::web_api {

// "pbkdf2-sha256$ITERATIONS$SALT$HASH" (salt and hash in lower-case hex), with a fresh salt.
[[nodiscard]] std::string hash_password(std::string_view password);
// Whether `password` gives `stored`; a stored text of another form matches nothing.
[[nodiscard]] bool password_matches(std::string_view stored, std::string_view password);
// Whether a text has the form `hash_password` gives (the kept state's check).
[[nodiscard]] bool is_password_hash(std::string_view stored);

// A new authorization value: "auth-" and 32 random hexadecimal digits.
[[nodiscard]] std::string new_authorization();
// The digest under which a sign-in is kept: 64 lower-case hexadecimal digits.
[[nodiscard]] std::string authorization_digest(std::string_view authorization);
[[nodiscard]] bool is_digest(std::string_view text);

}  // namespace tolvane::peers::web_api
