// GNOME's proxy setting through GIO's GSettings, schema "org.gnome.system.proxy" and its children
// "http", "https" and "socks", in the calling process (gsettings-in-process.h).
//
// Every call makes its own settings object under a private main context of this store, so the
// change notices GIO sends to that context are delivered (and freed) before the call returns, and
// no other loop of the program is needed. A keyfile backend is made anew for every call: it reads
// its file when it is made, while a long-lived one would learn of another program's change only
// through a file monitor whose events need a running main loop. A write is one delayed change set,
// synced, then read back: dconf without its session bus takes a write, warns and drops it, and only
// the read shows that the desktop's setting did not change. The keys kept for the user are its user
// values (`g_settings_get_user_value`) in GVariant text, so a key the user never set is reset, not
// set to its default, when it is put back.
//
// On the keyfile backend every on and off grows the file by one empty line: GLib's key file keeps
// the blank line that ends a group a reset emptied and writes another when a key comes back to that
// group. GLib's own `gsettings set` and `gsettings reset` grow it alike; the file is GLib's to
// write, and the program does not rewrite it behind GLib's back.
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <type_traits>

#include <fmt/format.h>

#include "platform/internet-settings/gsettings-in-process.h"

namespace tolvane::platform::internet_settings {

namespace {

namespace fs = std::filesystem;

constexpr const char* kSchema = "org.gnome.system.proxy";

// What a user does about a GSettings that cannot keep the setting.
constexpr std::string_view kWhatToDo =
    "start the program in a desktop session (with its session bus), or set GSETTINGS_BACKEND=keyfile to keep GNOME's "
    "settings in a file";

// The keys a write changes, "child/key" for those of the per-protocol children.
constexpr std::array<std::string_view, 9> kKeys = {"mode",      "autoconfig-url", "ignore-hosts", "http/host", "http/port",
                                                   "https/host", "https/port",     "socks/host",   "socks/port"};

template <class T>
struct Unref {
  void operator()(T* p) const { g_object_unref(p); }
};
template <class T>
using GRef = std::unique_ptr<T, Unref<T>>;

std::string take_string(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

// The private context pushed as this thread's default for one call, and drained when it ends.
class ContextScope {
 public:
  explicit ContextScope(GMainContext* context) : context_(context) { g_main_context_push_thread_default(context_); }
  ~ContextScope() {
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
  }
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  GMainContext* context_;
};

// Whether the session bus answers at its address: a session that ended takes its bus with it.
std::optional<std::string> bus_unreachable(const char* address) {
  GError* error = nullptr;
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, &error);
  if (bus) {
    g_object_unref(bus);
    return std::nullopt;
  }
  std::string why = error ? error->message : "no answer";
  g_clear_error(&error);
  return why;
}

// Why a write read back unchanged, by the backend that took it.
std::string not_taken_text(std::string_view backend) {
  if (backend == "DConfSettingsBackend") {
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address)
      return fmt::format("GNOME's proxy settings did not take the change: dconf writes them through the desktop session's bus, "
                         "and this program reaches none (DBUS_SESSION_BUS_ADDRESS is not set); {}",
                         kWhatToDo);
    if (auto why = bus_unreachable(address))
      return fmt::format("GNOME's proxy settings did not take the change: dconf writes them through the desktop session's bus, "
                         "which is gone ({}: {}); {}",
                         address, *why, kWhatToDo);
    return fmt::format("GNOME's proxy settings did not take the change: dconf did not write them through the desktop session's "
                       "bus at {}; {}",
                       address, kWhatToDo);
  }
  return fmt::format("GNOME's proxy settings did not take the change (GSettings could not write them through its {}); {}",
                     backend, kWhatToDo);
}

// A key the administrator's lockdown keeps (dconf's lock, `gsettings writable` false), by its name.
Error locked(std::string_view name) {
  const auto slash = name.find('/');
  const std::string schema = slash == std::string_view::npos ? std::string(kSchema) : fmt::format("{}.{}", kSchema, name.substr(0, slash));
  const std::string_view key = slash == std::string_view::npos ? name : name.substr(slash + 1);
  return Error(ErrorKind::Unavailable,
               fmt::format("GNOME's proxy setting {} {} is locked by the system's administrator (dconf lockdown): this program "
                           "leaves the desktop's proxy settings as they are",
                           schema, key));
}

// The settings object that holds "key" or "child/key" below `root`, and the key's own name. A child
// made while the root delays its changes joins the root's change set.
std::pair<GRef<GSettings>, std::string> object_and_key(GSettings* root, std::string_view name) {
  const auto slash = name.find('/');
  if (slash == std::string_view::npos) return {GRef<GSettings>(G_SETTINGS(g_object_ref(root))), std::string(name)};
  return {GRef<GSettings>(g_settings_get_child(root, std::string(name.substr(0, slash)).c_str())),
          std::string(name.substr(slash + 1))};
}

// The first of the keys a write changes that the backend will not take, checked before any change:
// a delayed change set takes every set and the backend drops a locked one silently at the apply.
Status all_writable(GSettings* root) {
  for (std::string_view name : kKeys) {
    auto [object, key] = object_and_key(root, name);
    if (!g_settings_is_writable(object.get(), key.c_str())) return std::unexpected(locked(name));
  }
  return {};
}

StoreKeys keys_of(GSettings* root) {
  StoreKeys out;
  for (std::string_view name : kKeys) {
    auto [object, key] = object_and_key(root, name);
    std::optional<std::string> text;
    if (GVariant* value = g_settings_get_user_value(object.get(), key.c_str())) {
      text = take_string(g_variant_print(value, TRUE));
      g_variant_unref(value);
    }
    out.emplace_back(std::string(name), std::move(text));
  }
  return out;
}

// Sets (or, for none, resets) one kept key in the root's change set; answers the text the key holds
// then. A text that is no value of the key (an older or edited kept file) puts the key back to its
// default: the user's other keys are put back all the same.
std::optional<std::string> stage_kept(GSettings* root, std::string_view name, const std::optional<std::string>& text,
                                      const StoreWarning& warn) {
  auto [object, key] = object_and_key(root, name);
  if (!text) {
    g_settings_reset(object.get(), key.c_str());
    return std::nullopt;
  }
  GSettingsSchema* schema = nullptr;
  g_object_get(object.get(), "settings-schema", &schema, nullptr);
  GSettingsSchemaKey* schema_key = g_settings_schema_get_key(schema, key.c_str());
  g_settings_schema_unref(schema);
  GVariant* value = g_variant_parse(g_settings_schema_key_get_value_type(schema_key), text->c_str(), nullptr, nullptr, nullptr);
  const bool fits = value && g_settings_schema_key_range_check(schema_key, value);
  g_settings_schema_key_unref(schema_key);
  if (value) g_variant_ref_sink(value);
  if (fits) g_settings_set_value(object.get(), key.c_str(), value);
  if (value) g_variant_unref(value);
  if (fits) return text;
  warn(fmt::format("the kept value {} of {} is no value of that key: the key goes back to its default", *text, name));
  g_settings_reset(object.get(), key.c_str());
  return std::nullopt;
}

class GSettingsProxyStore final : public DesktopProxyStore {
 public:
  GSettingsProxyStore(GSettingsSchema* schema, std::optional<fs::path> keyfile, std::string backend, StoreWarning warn)
      : schema_(schema),
        keyfile_(std::move(keyfile)),
        backend_(std::move(backend)),
        warn_(std::move(warn)),
        context_(g_main_context_new()) {}
  ~GSettingsProxyStore() override {
    {
      ContextScope scope(context_);
    }
    g_main_context_unref(context_);
    g_settings_schema_unref(schema_);
  }
  GSettingsProxyStore(const GSettingsProxyStore&) = delete;
  GSettingsProxyStore& operator=(const GSettingsProxyStore&) = delete;

  std::string_view name() const override { return "GSettings"; }

  Result<DesktopProxySettings> read() override { return on_settings(read_from); }

  Status write(const DesktopProxySettings& s) override {
    std::lock_guard lock(mu_);
    ContextScope scope(context_);
    {
      auto settings = open();
      GSettings* root = settings.get();
      if (Status writable = all_writable(root); !writable) return writable;
      g_settings_delay(root);
      bool ok = g_settings_set_string(root, "mode", std::string(mode_name(s.mode)).c_str()) &&
                g_settings_set_string(root, "autoconfig-url", s.autoconfig_url.c_str());
      std::vector<const gchar*> hosts;
      for (const auto& h : s.ignore_hosts) hosts.push_back(h.c_str());
      hosts.push_back(nullptr);
      ok = ok && g_settings_set_strv(root, "ignore-hosts", hosts.data());
      for (auto [child_name, endpoint] : {std::pair{"http", &s.http}, std::pair{"https", &s.https}, std::pair{"socks", &s.socks}}) {
        GRef<GSettings> child(g_settings_get_child(root, child_name));
        ok = ok && g_settings_set_string(child.get(), "host", endpoint->host.c_str()) &&
             g_settings_set_int(child.get(), "port", endpoint->port);
      }
      if (!ok) {
        g_settings_revert(root);
        return fail(ErrorKind::Unavailable, "GNOME's proxy settings did not take the change: GSettings refused a key");
      }
      g_settings_apply(root);
    }
    g_settings_sync();
    auto settings = open();
    auto back = read_from(settings.get());
    if (!back) return std::unexpected(std::move(back).error());
    if (*back != s) return fail(ErrorKind::Unavailable, not_taken_text(backend_));
    return {};
  }

  Result<StoreKeys> keep() override {
    return on_settings([](GSettings* root) -> Result<StoreKeys> { return keys_of(root); });
  }

  Status put_back(const StoreKeys& keys) override {
    for (const auto& [name, text] : keys)
      if (std::find(kKeys.begin(), kKeys.end(), name) == kKeys.end())
        return fail(fmt::format("\"{}\" is no key of the proxy settings this program writes", name));
    std::lock_guard lock(mu_);
    ContextScope scope(context_);
    StoreKeys staged;
    {
      auto settings = open();
      GSettings* root = settings.get();
      if (Status writable = all_writable(root); !writable) return writable;
      // Nothing reaches the backend before the apply.
      g_settings_delay(root);
      for (const auto& [name, text] : keys) staged.emplace_back(name, stage_kept(root, name, text, warn_));
      g_settings_apply(root);
    }
    g_settings_sync();
    auto settings = open();
    const StoreKeys back = keys_of(settings.get());
    for (const auto& kept : staged)
      if (std::find(back.begin(), back.end(), kept) == back.end()) return fail(ErrorKind::Unavailable, not_taken_text(backend_));
    return {};
  }

 private:
  // One read on a settings object of its own under this store's context.
  template <class F>
  std::invoke_result_t<F, GSettings*> on_settings(F&& read) {
    std::lock_guard lock(mu_);
    ContextScope scope(context_);
    auto settings = open();
    return read(settings.get());
  }

  GRef<GSettings> open() {
    if (!keyfile_) return GRef<GSettings>(g_settings_new_full(schema_, nullptr, nullptr));
    GRef<GSettingsBackend> backend(g_keyfile_settings_backend_new(keyfile_->c_str(), "/", nullptr));
    return GRef<GSettings>(g_settings_new_full(schema_, backend.get(), nullptr));
  }

  static Result<DesktopProxySettings> read_from(GSettings* root) {
    DesktopProxySettings s;
    s.mode = mode_named(take_string(g_settings_get_string(root, "mode"))).value_or(DesktopProxyMode::None);
    s.autoconfig_url = take_string(g_settings_get_string(root, "autoconfig-url"));
    gchar** hosts = g_settings_get_strv(root, "ignore-hosts");
    for (gchar** h = hosts; h && *h; ++h) s.ignore_hosts.emplace_back(*h);
    g_strfreev(hosts);
    for (auto [child_name, endpoint] : {std::pair{"http", &s.http}, std::pair{"https", &s.https}, std::pair{"socks", &s.socks}}) {
      GRef<GSettings> child(g_settings_get_child(root, child_name));
      endpoint->host = take_string(g_settings_get_string(child.get(), "host"));
      const int port = g_settings_get_int(child.get(), "port");
      endpoint->port = port >= 0 && port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
    }
    return s;
  }

  std::mutex mu_;
  GSettingsSchema* schema_;
  std::optional<fs::path> keyfile_;
  std::string backend_;  // the backend's type name, for what a write that did not take says
  StoreWarning warn_;
  GMainContext* context_;
};

}  // namespace

std::unique_ptr<DesktopProxyStore> open_gsettings_in_process(std::optional<fs::path> keyfile, std::string& why_not,
                                                             StoreWarning warn) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, kSchema, TRUE) : nullptr;
  if (!schema) {
    why_not = fmt::format("the GSettings schema {} is not installed (Debian's gsettings-desktop-schemas holds it)", kSchema);
    return nullptr;
  }
  std::string type = "GKeyfileSettingsBackend";
  if (!keyfile) {
    // GIO picks its default backend once; the memory and null backends keep nothing for others.
    GSettingsBackend* backend = g_settings_backend_get_default();
    type = G_OBJECT_TYPE_NAME(backend);
    g_object_unref(backend);
    if (type == "GMemorySettingsBackend" || type == "GNullSettingsBackend") {
      g_settings_schema_unref(schema);
      why_not = fmt::format("GSettings has no backend that keeps settings (only {}); {}", type, kWhatToDo);
      return nullptr;
    }
  }
  return std::make_unique<GSettingsProxyStore>(schema, std::move(keyfile), std::move(type), std::move(warn));
}

}  // namespace tolvane::platform::internet_settings
