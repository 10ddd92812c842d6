// A per-user key store in place of the registry: keys and value names exactly as the Windows code
// names them ("Software\Classes\Clash", "URL Protocol"), kept in one JSON file.
//
// Key paths are compared without regard to ASCII case, as the registry does, and keep the spelling
// of their first creation. Every change is a read-modify-write under an flock on a lock file beside
// the store, written to a temporary file, synced and renamed over the store, so two processes never
// lose each other's values and a reader never sees half a file. A value keeps its registry type and
// its bytes as the registry holds them; string values are stored as readable text, so files written
// before typed values existed still read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"

namespace tolvane::platform::registry {

enum class Hive {
  CurrentUser,  // HKEY_CURRENT_USER: per user, no elevation
};

// The registry's value types, by their numbers.
enum class ValueType : std::uint32_t {
  None = 0,
  Sz = 1,              // REG_SZ: UTF-16LE text with its NUL
  ExpandSz = 2,        // REG_EXPAND_SZ: the same, with %VARIABLES% left unexpanded
  Binary = 3,          // REG_BINARY
  Dword = 4,           // REG_DWORD: 4 bytes, little-endian
  DwordBigEndian = 5,  // REG_DWORD_BIG_ENDIAN
  MultiSz = 7,         // REG_MULTI_SZ: NUL-separated texts, ended by two NULs
  Qword = 11,          // REG_QWORD
};

// A value as the registry answers it: its type (any number, also one the enum does not name) and
// its bytes.
struct Value {
  std::uint32_t type = 0;
  std::string bytes;
  friend bool operator==(const Value&, const Value&) = default;
};

// UTF-8 text as REG_SZ bytes (UTF-16LE with the terminating NUL), and back (up to the first NUL;
// unpaired surrogates become U+FFFD).
[[nodiscard]] std::string utf16_bytes(std::string_view utf8);
[[nodiscard]] std::string text_of_utf16(std::string_view bytes);
[[nodiscard]] Value dword_value(std::uint32_t n);

// The store holds a user's few keys; a larger file is not the store and is refused unread.
inline constexpr std::uint64_t kKeyStoreMaxBytes = std::uint64_t{4} << 20;

// The store file, from the environment on every call: $XDG_CONFIG_HOME (else ~/.config) joined
// with "tolvane-registry" and "HKEY_CURRENT_USER.json". Nothing in the process sets it; a store of
// one's own is handed to the process in that variable.
[[nodiscard]] Result<std::filesystem::path> store_path();

// Creates the key (and its parents' entries are not needed: keys are flat paths) or opens it.
[[nodiscard]] Status create_key(Hive hive, std::string_view key);
// Sets a string value; an empty name is the key's default value. Creates the key when missing.
[[nodiscard]] Status set_string(Hive hive, std::string_view key, std::string_view name, std::string_view data);
// A string value, or nothing when the key or the value is missing.
[[nodiscard]] Result<std::optional<std::string>> get_string(Hive hive, std::string_view key, std::string_view name);
// Sets a value of any type; REG_SZ is kept as text in the file, every other type as its bytes.
[[nodiscard]] Status set_value(Hive hive, std::string_view key, std::string_view name, const Value& value);
// The value with its type and bytes, or nothing when the key or the value is missing.
[[nodiscard]] Result<std::optional<Value>> get_value(Hive hive, std::string_view key, std::string_view name);
// Removes a value; a missing one is no failure.
[[nodiscard]] Status delete_value(Hive hive, std::string_view key, std::string_view name);
// The names of a key's values (empty name first when present), or nothing when the key is missing.
[[nodiscard]] Result<std::optional<std::vector<std::string>>> value_names(Hive hive, std::string_view key);

}  // namespace tolvane::platform::registry
