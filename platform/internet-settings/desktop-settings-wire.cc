/*
 * Turns requests and answers into GVariant tuples and back. Encoding builds a tree of floating
 * values from the text, settings and keys helpers, and bytes_of serialises and frees it; decoding
 * passes the bytes through record_of, then reads the children by index. The type strings, the
 * parts arrays and those indexes describe one layout, so a field added or moved must change in all
 * three. Numbers travel in the machine's byte order, with no swap on either side.
 */
#include "platform/internet-settings/desktop-settings-wire.h"

#include <glib.h>

#include <memory>

namespace tolvane::platform::internet_settings {
namespace {

// Texts travel as byte arrays: a GVariant string must be UTF-8, and a path or a system's message
// need not be.
#define TEXT "ay"
// Expands to "(uayaay(ayq)(ayq)(ayq))": mode, PAC address, direct hosts, then host and port for
// http, https and socks.
#define SETTINGS "(u" TEXT "a" TEXT "(" TEXT "q)(" TEXT "q)(" TEXT "q))"
#define KEYS "a(" TEXT "m" TEXT ")"
constexpr const char* kRequestType = "(" TEXT "u" SETTINGS KEYS ")";
constexpr const char* kAnswerType = "(" TEXT "bui" "a" TEXT "a" TEXT SETTINGS KEYS ")";
#undef KEYS
#undef SETTINGS
#undef TEXT

// The two differ, so a request handed to the answer's decoder is refused, and so is a record that
// reads as default values, whose magic is empty.
constexpr std::string_view kRequestMagic = "TVDS1";
constexpr std::string_view kAnswerMagic = "TVDA1";

// A Value owns one full reference. g_variant_get_child_value returns such a reference, while the
// g_variant_new_* calls return floating ones, which need g_variant_ref_sink before a Value may
// hold them.
struct Unref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Value = std::unique_ptr<GVariant, Unref>;

// The result is floating and the container it is put into takes it over. A default string_view has
// a null data pointer, so an empty text passes a literal's address instead.
GVariant* text_value(std::string_view text) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, text.empty() ? "" : text.data(), text.size(), 1);
}
std::string text_of(GVariant* v) {
  gsize n = 0;
  // The bytes belong to v, which callers release right after, so the text is copied out.
  const void* bytes = g_variant_get_fixed_array(v, &n, 1);
  return n ? std::string(static_cast<const char*>(bytes), n) : std::string();
}
Value child(GVariant* v, gsize i) { return Value(g_variant_get_child_value(v, i)); }

GVariant* texts_value(const std::vector<std::string>& texts) {
  GVariantBuilder b;
  // The element type is spelled out so that an empty list still has one.
  g_variant_builder_init(&b, G_VARIANT_TYPE("aay"));
  for (const auto& t : texts) g_variant_builder_add_value(&b, text_value(t));
  return g_variant_builder_end(&b);
}
std::vector<std::string> texts_of(GVariant* v) {
  std::vector<std::string> out;
  for (gsize i = 0, n = g_variant_n_children(v); i < n; ++i) out.push_back(text_of(child(v, i).get()));
  return out;
}

GVariant* settings_value(const DesktopProxySettings& s) {
  auto endpoint = [](const ProxyEndpoint& e) {
    GVariant* parts[] = {text_value(e.host), g_variant_new_uint16(e.port)};
    return g_variant_new_tuple(parts, 2);
  };
  GVariant* parts[] = {g_variant_new_uint32(static_cast<std::uint32_t>(s.mode)),
                       text_value(s.autoconfig_url),
                       texts_value(s.ignore_hosts),
                       endpoint(s.http),
                       endpoint(s.https),
                       endpoint(s.socks)};
  return g_variant_new_tuple(parts, 6);
}
// Refuses a mode above Auto before the cast and before s is touched. The ports need no check, as
// the type "q" holds just 16 bits. Children 3, 4 and 5 are http, https and socks, in the order
// settings_value writes them.
bool settings_of(GVariant* v, DesktopProxySettings& s) {
  const std::uint32_t mode = g_variant_get_uint32(child(v, 0).get());
  if (mode > static_cast<std::uint32_t>(DesktopProxyMode::Auto)) return false;
  s.mode = static_cast<DesktopProxyMode>(mode);
  s.autoconfig_url = text_of(child(v, 1).get());
  s.ignore_hosts = texts_of(child(v, 2).get());
  ProxyEndpoint* endpoints[] = {&s.http, &s.https, &s.socks};
  for (gsize i = 0; i < 3; ++i) {
    Value e = child(v, 3 + i);
    endpoints[i]->host = text_of(child(e.get(), 0).get());
    endpoints[i]->port = g_variant_get_uint16(child(e.get(), 1).get());
  }
  return true;
}

GVariant* keys_value(const StoreKeys& keys) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(aymay)"));
  for (const auto& [name, text] : keys) {
    // The maybe type keeps a key with no text apart from one whose text is empty: put_back resets
    // the first and parses the second. With a null child, the type argument alone tells GLib what
    // is absent.
    GVariant* parts[] = {text_value(name), g_variant_new_maybe(G_VARIANT_TYPE_BYTESTRING, text ? text_value(*text) : nullptr)};
    g_variant_builder_add_value(&b, g_variant_new_tuple(parts, 2));
  }
  return g_variant_builder_end(&b);
}
StoreKeys keys_of(GVariant* v) {
  StoreKeys out;
  for (gsize i = 0, n = g_variant_n_children(v); i < n; ++i) {
    Value key = child(v, i);
    Value maybe = child(key.get(), 1);
    std::optional<std::string> text;
    if (Value inner{g_variant_get_maybe(maybe.get())}) text = text_of(inner.get());
    out.emplace_back(text_of(child(key.get(), 0).get()), std::move(text));
  }
  return out;
}

std::string bytes_of(GVariant* floating) {
  Value v(g_variant_ref_sink(floating));
  return std::string(static_cast<const char*>(g_variant_get_data(v.get())), g_variant_get_size(v.get()));
}

// The record of `type` in `bytes` (copied, so it is aligned as GVariant reads it), when it is in
// its normal form and begins with `magic`.
Value record_of(std::string_view bytes, const char* type, std::string_view magic) {
  GBytes* copy = g_bytes_new(bytes.data(), bytes.size());
  // FALSE says the bytes are not known to be in normal form, so the test below really examines
  // them; with TRUE it would pass unexamined.
  Value v(g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE(type), copy, FALSE)));
  // The variant holds its own reference to the bytes.
  g_bytes_unref(copy);
  if (!g_variant_is_normal_form(v.get()) || text_of(child(v.get(), 0).get()) != magic) return nullptr;
  return v;
}

}  // namespace

void SettingsAnswer::fail_with(const Error& error) {
  ok = false;
  kind = error.kind();
  code = error.code();
  error_chain = error.chain();
}

Error SettingsAnswer::error() const {
  // The chain runs outermost first, so the error is rebuilt from its end: for {a, b, c} it starts
  // as c, then gains b and last a as context. An empty chain gives an empty message and skips the
  // loop.
  Error out(kind, error_chain.empty() ? std::string() : error_chain.back(), code);
  for (std::size_t i = error_chain.size(); i-- > 1;) out.context(error_chain[i - 1]);
  return out;
}

std::string encode_settings_request(const SettingsRequest& r) {
  GVariant* parts[] = {text_value(kRequestMagic), g_variant_new_uint32(static_cast<std::uint32_t>(r.operation)),
                       settings_value(r.settings), keys_value(r.keys)};
  return bytes_of(g_variant_new_tuple(parts, 4));
}

Result<SettingsRequest> decode_settings_request(std::string_view bytes) {
  Value v = record_of(bytes, kRequestType, kRequestMagic);
  SettingsRequest r;
  // A refused record yields 0, below Open (1); the !v test comes first in the condition, so no
  // child of a null value is read.
  const std::uint32_t op = v ? g_variant_get_uint32(child(v.get(), 1).get()) : 0;
  if (!v || op < static_cast<std::uint32_t>(SettingsOperation::Open) || op > static_cast<std::uint32_t>(SettingsOperation::PutBack) ||
      !settings_of(child(v.get(), 2).get(), r.settings))
    return fail("malformed desktop settings request");
  r.operation = static_cast<SettingsOperation>(op);
  r.keys = keys_of(child(v.get(), 3).get());
  return r;
}

std::string encode_settings_answer(const SettingsAnswer& a) {
  GVariant* parts[] = {text_value(kAnswerMagic),         g_variant_new_boolean(a.ok),
                       g_variant_new_uint32(static_cast<std::uint32_t>(a.kind)), g_variant_new_int32(a.code),
                       texts_value(a.error_chain),         texts_value(a.warnings),
                       settings_value(a.settings),         keys_value(a.keys)};
  return bytes_of(g_variant_new_tuple(parts, 8));
}

Result<SettingsAnswer> decode_settings_answer(std::string_view bytes) {
  Value v = record_of(bytes, kAnswerType, kAnswerMagic);
  SettingsAnswer a;
  const std::uint32_t kind = v ? g_variant_get_uint32(child(v.get(), 2).get()) : 0;
  // The bound must be the highest ErrorKind value in use: a kind above Controller makes the whole
  // answer malformed.
  if (!v || kind > static_cast<std::uint32_t>(ErrorKind::Controller) || !settings_of(child(v.get(), 6).get(), a.settings))
    return fail("malformed desktop settings answer");
  a.ok = g_variant_get_boolean(child(v.get(), 1).get());
  a.kind = static_cast<ErrorKind>(kind);
  a.code = g_variant_get_int32(child(v.get(), 3).get());
  a.error_chain = texts_of(child(v.get(), 4).get());
  a.warnings = texts_of(child(v.get(), 5).get());
  a.keys = keys_of(child(v.get(), 7).get());
  // Without a text, error() would build a failure with an empty message.
  if (!a.ok && a.error_chain.empty()) return fail("malformed desktop settings answer: a failure without its text");
  return a;
}

}  // namespace tolvane::platform::internet_settings
