// GNOME's proxy setting through GIO's GSettings, schema "org.gnome.system.proxy" and its children
// "http", "https" and "socks".
//
// Every call makes its own settings object under a private main context of this store, so the
// change notices GIO sends to that context are delivered (and freed) before the call returns, and
// no other loop of the program is needed. A keyfile backend is made anew for every call: it reads
// its file when it is made, while a long-lived one would learn of another program's change only
// through a file monitor whose events need a running main loop. A write is one delayed change set,
// synced, then read back: dconf without its session bus takes a write, warns and drops it, and only
// the read shows that the desktop's setting did not change.
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <mutex>

#include <fmt/format.h>

#include "libs/logging/log.h"
#include "platform/internet-settings/desktop-proxy.h"

namespace tolvane::platform::internet_settings {

namespace {

namespace fs = std::filesystem;

constexpr const char* kSchema = "org.gnome.system.proxy";

template <class T>
struct Unref {
  void operator()(T* p) const { g_object_unref(p); }
};
template <class T>
using GRef = std::unique_ptr<T, Unref<T>>;

std::string_view mode_text(DesktopProxyMode mode) {
  switch (mode) {
    case DesktopProxyMode::Manual: return "manual";
    case DesktopProxyMode::Auto: return "auto";
    case DesktopProxyMode::None: break;
  }
  return "none";
}

DesktopProxyMode mode_of(std::string_view text) {
  if (text == "manual") return DesktopProxyMode::Manual;
  if (text == "auto") return DesktopProxyMode::Auto;
  return DesktopProxyMode::None;
}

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

class GSettingsProxyStore final : public DesktopProxyStore {
 public:
  GSettingsProxyStore(GSettingsSchema* schema, std::optional<fs::path> keyfile)
      : schema_(schema), keyfile_(std::move(keyfile)), context_(g_main_context_new()) {}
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

  Result<DesktopProxySettings> read() override {
    std::lock_guard lock(mu_);
    ContextScope scope(context_);
    auto settings = open();
    return read_from(settings.get());
  }

  Status write(const DesktopProxySettings& s) override {
    std::lock_guard lock(mu_);
    ContextScope scope(context_);
    {
      auto settings = open();
      GSettings* root = settings.get();
      g_settings_delay(root);
      bool ok = g_settings_set_string(root, "mode", mode_text(s.mode).data()) &&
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
        return fail("the desktop's proxy settings are locked (a key of org.gnome.system.proxy is not writable)");
      }
      g_settings_apply(root);
    }
    g_settings_sync();
    auto settings = open();
    auto back = read_from(settings.get());
    if (!back) return std::unexpected(std::move(back).error());
    if (*back != s)
      return fail("the desktop's proxy settings did not take the change (GSettings could not write them)");
    return {};
  }

 private:
  GRef<GSettings> open() {
    if (!keyfile_) return GRef<GSettings>(g_settings_new_full(schema_, nullptr, nullptr));
    GRef<GSettingsBackend> backend(g_keyfile_settings_backend_new(keyfile_->c_str(), "/", nullptr));
    return GRef<GSettings>(g_settings_new_full(schema_, backend.get(), nullptr));
  }

  static Result<DesktopProxySettings> read_from(GSettings* root) {
    DesktopProxySettings s;
    s.mode = mode_of(take_string(g_settings_get_string(root, "mode")));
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
  GMainContext* context_;
};

}  // namespace

std::unique_ptr<DesktopProxyStore> open_gsettings_store(std::optional<fs::path> keyfile, std::string& why_not) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, kSchema, TRUE) : nullptr;
  if (!schema) {
    why_not = fmt::format("the GSettings schema {} is not installed", kSchema);
    return nullptr;
  }
  if (!keyfile) {
    // GIO picks its default backend once; the memory and null backends keep nothing for others.
    GSettingsBackend* backend = g_settings_backend_get_default();
    const std::string type = G_OBJECT_TYPE_NAME(backend);
    g_object_unref(backend);
    if (type == "GMemorySettingsBackend" || type == "GNullSettingsBackend") {
      g_settings_schema_unref(schema);
      why_not = fmt::format("GSettings has no backend that keeps settings (only {})", type);
      return nullptr;
    }
  }
  return std::make_unique<GSettingsProxyStore>(schema, std::move(keyfile));
}

}  // namespace tolvane::platform::internet_settings
