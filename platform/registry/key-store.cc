/*
 * Keeps typed values in a JSON document nested as hive, key path, value name and then an object
 * with a type and a payload. The functions that change something pass a callback to modify, which
 * loads the document, lets the callback edit the hive object in memory and writes the whole
 * document back. The functions that only look go through read_key, which takes no lock and returns
 * a copy of one key. Nothing is cached between calls, so the path is worked out and the file
 * parsed anew each time.
 */
#include "platform/registry/key-store.h"

#include <cstdlib>
#include <cstring>
#include <system_error>

#include <nlohmann/json.hpp>

#include "libs/base/ascii.h"
#include "libs/encoding/utf16.h"
#include "libs/files/file-lock.h"
#include "libs/files/read-file.h"
#include "libs/files/user-folders.h"
#include "libs/files/write-file.h"

namespace tolvane::platform::registry {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// The argument is ignored because Hive has a single member; a second hive would need its own name
// here, or both would share one set of keys.
std::string_view hive_name(Hive) { return "HKEY_CURRENT_USER"; }

// A missing or empty file counts as an empty store. Any other trouble is an error, and modify then
// returns before it writes, so a damaged store is not overwritten with an empty one.
Result<Json> read_store(const fs::path& path) {
  auto text = files::read_whole_file(path, files::ReadRule{kKeyStoreMaxBytes});
  if (!text) {
    if (text.error().is(ErrorKind::NotFound)) return Json::object();
    return fail(std::move(text).error().context("failed to read the key store " + path.string()));
  }
  if (text->empty()) return Json::object();
  // With exceptions switched off, a syntax error gives a discarded value instead of a throw. Valid
  // JSON of another shape, such as [1], is refused too, since callers index the result by name.
  Json j = Json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("the key store " + path.string() + " is not a JSON object");
  return j;
}

Status write_store(const fs::path& path, const Json& j) {
  return with_context(files::replace_file(path, j.dump(2) + "\n", files::WriteOptions{.mode = 0600}),
                      "failed to write the key store " + path.string());
}

// The stored spelling of a key path, matched without ASCII case.
Json* find_key(Json& hive, std::string_view key) {
  // The scan is linear because the JSON object itself matches only exact spellings. The result
  // points into the caller's object, so writing through it edits that object.
  const std::string want = ascii_lower(key);
  for (auto it = hive.begin(); it != hive.end(); ++it)
    if (ascii_lower(it.key()) == want) return &it.value();
  return nullptr;
}

// The name as stored (value names are case-insensitive too).
Json* find_value(Json& key, std::string_view name) {
  const std::string want = ascii_lower(name);
  for (auto it = key.begin(); it != key.end(); ++it)
    if (ascii_lower(it.key()) == want) return &it.value();
  return nullptr;
}

// The folder must exist before the lock file can be made beside the store, and the lock must be
// taken before the read: two writers that loaded the same state would otherwise each write it back
// without the other's value. The callback cannot report a failure, and the file is rewritten even
// when the callback changed nothing.
template <class Edit>
Status modify(Hive hive, Edit edit) {
  auto path = TVN_TRY(store_path());
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(Error(ec.message()).context("failed to create the key store folder " + path.parent_path().string()));
  auto lock = files::FileLock::take(path);
  if (!lock) return fail(std::move(lock).error().context("failed to lock the key store " + path.string()));
  Json store = TVN_TRY(read_store(path));
  // Indexing adds a missing hive as null; the next line turns null or any other non-object into an
  // empty object, so callbacks can rely on getting an object.
  Json& h = store[std::string(hive_name(hive))];
  if (!h.is_object()) h = Json::object();
  edit(h);
  return write_store(path, store);
}

// Returns a reference into the hive. A key found under another case keeps its stored spelling and
// its values, while an entry that is not an object is replaced by an empty one.
Json& open_key(Json& hive, std::string_view key) {
  if (Json* found = find_key(hive, key)) {
    if (!found->is_object()) *found = Json::object();
    return *found;
  }
  Json& created = hive[std::string(key)];
  created = Json::object();
  return created;
}

// An empty optional means the key is absent, an error that the store could not be read. The
// returned copy is the caller's own, so changing it does not touch the file.
Result<std::optional<Json>> read_key(Hive hive, std::string_view key) {
  auto path = TVN_TRY(store_path());
  Json store = TVN_TRY(read_store(path));
  auto h = store.find(std::string(hive_name(hive)));
  if (h == store.end() || !h->is_object()) return std::optional<Json>();
  const Json* k = find_key(*h, key);
  if (k == nullptr || !k->is_object()) return std::optional<Json>();
  return std::optional<Json>(*k);
}

// A digit's position is its value, which serves both directions. Capital hex digits are not found
// and so are refused on reading.
constexpr std::string_view kHex = "0123456789abcdef";

std::string hex_of(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// For "ff10" the pairs give 15 * 16 + 15 = 255 and 1 * 16 + 0 = 16. An odd length or a foreign
// character gives nothing; empty text gives an empty byte string.
std::optional<std::string> bytes_of_hex(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    auto hi = kHex.find(hex[i]), lo = kHex.find(hex[i + 1]);
    if (hi == std::string_view::npos || lo == std::string_view::npos) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// A stored value: {"type": "REG_SZ", "data": text} for strings (the form every store has used), or
// {"type": number, "hex": bytes} for the rest.
std::optional<Value> decode_value(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  auto type = v.find("type");
  if (type == v.end()) return std::nullopt;
  if (type->is_string() && *type == "REG_SZ") {
    auto data = v.find("data");
    if (data == v.end() || !data->is_string()) return std::nullopt;
    // The text form leaves out the terminating NUL, and utf16_bytes puts it back.
    return Value{static_cast<std::uint32_t>(ValueType::Sz), utf16_bytes(data->get<std::string>())};
  }
  if (!type->is_number_unsigned()) return std::nullopt;
  auto hex = v.find("hex");
  if (hex == v.end() || !hex->is_string()) return std::nullopt;
  auto bytes = bytes_of_hex(hex->get<std::string>());
  if (!bytes) return std::nullopt;
  return Value{type->get<std::uint32_t>(), std::move(*bytes)};
}

// Text is used only when reading it back gives the very same bytes. A REG_SZ holding "a", NUL,
// "b", NUL is 8 bytes but decodes to "a", which encodes to 4, so it is kept as hex; get_string
// then finds no text for it.
Json encode_value(const Value& value) {
  if (value.type == static_cast<std::uint32_t>(ValueType::Sz) && value.bytes.size() % 2 == 0 && value.bytes.size() >= 2 &&
      value.bytes.ends_with(std::string_view("\0\0", 2)) && utf16_bytes(text_of_utf16(value.bytes)) == value.bytes)
    return {{"type", "REG_SZ"}, {"data", text_of_utf16(value.bytes)}};
  return {{"type", value.type}, {"hex", hex_of(value.bytes)}};
}

}  // namespace

std::string utf16_bytes(std::string_view utf8) { return encoding::utf16le_from_utf8(utf8) + std::string(2, '\0'); }

std::string text_of_utf16(std::string_view bytes) {
  // Stepping by whole units matters: in 61 00 00 01 the two zero bytes belong to different
  // characters and end nothing. The bound also covers empty input and an odd last byte.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    if (bytes[i] == 0 && bytes[i + 1] == 0) return encoding::utf8_from_utf16le(bytes.substr(0, i));
  return encoding::utf8_from_utf16le(bytes);
}

// Shifting fixes the byte order whatever the host's: 0x12345678 becomes 78 56 34 12.
Value dword_value(std::uint32_t n) {
  std::string bytes;
  for (int i = 0; i < 4; ++i) bytes += static_cast<char>((n >> (8 * i)) & 0xFF);
  return Value{static_cast<std::uint32_t>(ValueType::Dword), bytes};
}

Result<fs::path> store_path() {
  auto base = TVN_TRY(with_context(files::user_folder(files::UserFolder::Config), "failed to find the key store"));
  return base / "tolvane-registry" / "HKEY_CURRENT_USER.json";
}

Status create_key(Hive hive, std::string_view key) {
  return modify(hive, [&](Json& h) { (void)open_key(h, key); });
}

Status set_string(Hive hive, std::string_view key, std::string_view name, std::string_view data) {
  return modify(hive, [&](Json& h) {
    Json& k = open_key(h, key);
    Json value = {{"type", "REG_SZ"}, {"data", std::string(data)}};
    // The whole entry is replaced, an earlier type included, but the name keeps its first
    // spelling.
    if (Json* existing = find_value(k, name)) *existing = std::move(value);
    else k[std::string(name)] = std::move(value);
  });
}

Result<std::optional<std::string>> get_string(Hive hive, std::string_view key, std::string_view name) {
  auto k = TVN_TRY(read_key(hive, key));
  if (!k) return std::optional<std::string>();
  Json* v = find_value(*k, name);
  // Indexing may add a null "data" to an entry without one, which only alters the copy from
  // read_key.
  if (v == nullptr || !v->is_object() || !(*v)["data"].is_string()) return std::optional<std::string>();
  return std::optional<std::string>((*v)["data"].get<std::string>());
}

Status set_value(Hive hive, std::string_view key, std::string_view name, const Value& value) {
  return modify(hive, [&](Json& h) {
    Json& k = open_key(h, key);
    Json stored = encode_value(value);
    if (Json* existing = find_value(k, name)) *existing = std::move(stored);
    else k[std::string(name)] = std::move(stored);
  });
}

Result<std::optional<Value>> get_value(Hive hive, std::string_view key, std::string_view name) {
  auto k = TVN_TRY(read_key(hive, key));
  if (!k) return std::optional<Value>();
  Json* v = find_value(*k, name);
  // An entry that decode_value cannot read is answered like a missing one, not as an error.
  if (v == nullptr) return std::optional<Value>();
  return decode_value(*v);
}

Status delete_value(Hive hive, std::string_view key, std::string_view name) {
  return modify(hive, [&](Json& h) {
    // Looks the key up without opening it, so deleting from a missing key does not create that
    // key.
    Json* k = find_key(h, key);
    if (k == nullptr || !k->is_object()) return;
    const std::string want = ascii_lower(name);
    for (auto it = k->begin(); it != k->end(); ++it)
      if (ascii_lower(it.key()) == want) {
        // Erasing invalidates the iterator, so the loop must end here.
        k->erase(it);
        return;
      }
  });
}

Result<std::optional<std::vector<std::string>>> value_names(Hive hive, std::string_view key) {
  auto k = TVN_TRY(read_key(hive, key));
  if (!k) return std::optional<std::vector<std::string>>();
  std::vector<std::string> names;
  // The JSON object iterates in sorted order, which puts the empty name first. A key without
  // values gives an empty list, not an empty optional.
  for (auto it = k->begin(); it != k->end(); ++it) names.push_back(it.key());
  return std::optional<std::vector<std::string>>(std::move(names));
}

}  // namespace tolvane::platform::registry
