/*
 * Turns the stored settings into the main window's options, builds the window on the main thread
 * and shows it when its page has loaded. The theme setting feeds the native theme, the background
 * colour and the start-up script together, so window and page agree before the front end runs.
 * Text from the settings or the environment is parsed and checked before it becomes a page or part
 * of a script; what fails the check is logged and replaced or dropped. Failures to show, focus,
 * resize or centre are logged and leave the window in use.
 */
#include "src/core/window/main-window.h"

#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "libs/logging/log.h"
#include "libs/runtime/task.h"
#include "platform/registry/key-store.h"
#include "platform/shell/main-thread.h"
#include "src/config/config.h"
#include "src/config/web-url.h"

namespace tolvane::core::window {

using namespace platform::shell;

namespace {

// Building a web view may take a while on a loaded machine; the main thread gets longer than for a
// short question.
constexpr std::chrono::seconds kBuildLimit{30};

// Applies the theme the two globals name to the document before the front end runs. Its console
// lines are the shell's own, in the program's log language, tagged with the shell.
constexpr std::string_view kThemeBootstrap = R"JS(
(function () {
  console.log("[Shell] 窗口初始化脚本开始执行");
  var colors = { dark: "#2E303D", light: "#F5F5F5" };
  try {
    var given = window.__ZELTO_INITIAL_THEME_COLORS;
    if (given && typeof given === "object" && typeof given.darkBg === "string" && typeof given.lightBg === "string")
      colors = { dark: given.darkBg, light: given.lightBg };
  } catch (e) {
    console.warn("读取初始主题颜色失败:", e);
  }
  var prefersDark = false;
  try {
    prefersDark = typeof window.matchMedia === "function" && window.matchMedia("(prefers-color-scheme: dark)").matches;
  } catch (e) {
    console.warn("读取系统主题失败:", e);
  }
  var mode = typeof window.__ZELTO_INITIAL_THEME_MODE === "string" ? window.__ZELTO_INITIAL_THEME_MODE : "system";
  var theme = mode === "dark" ? "dark" : mode === "light" ? "light" : prefersDark ? "dark" : "light";
  var text = theme === "dark" ? "#ffffff" : "#333";
  var paintRoot = function () {
    var root = document.documentElement;
    if (!root) return false;
    root.dataset.theme = theme;
    root.style.setProperty("--bg-color", colors[theme]);
    root.style.setProperty("--text-color", text);
    root.style.color = text;
    root.style.colorScheme = theme;
    return true;
  };
  if (!paintRoot()) document.addEventListener("readystatechange", paintRoot, { once: true });
  var paintBody = function () {
    if (document.body) document.body.style.color = text;
  };
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", paintBody, { once: true });
  else paintBody();
  try {
    localStorage.setItem("zelto-theme-mode-cache", theme);
  } catch (e) {
    console.warn("缓存主题模式失败:", e);
  }
  console.log("[Shell] 窗口初始化脚本执行完成");
})();
)JS";

// A start page's path, query and fragment as the program's origin resolves it, or nothing when it
// leads out of that origin (another scheme or host, a step above the root).
std::optional<std::string> resolve_in_origin(std::string_view text) {
  constexpr std::string_view kOrigin = "http://app.invalid";
  // Checked before joining, since behind the origin an absolute address would pass for a path.
  if (config::parse_absolute_url(text)) return std::nullopt;
  // "//host" and "/\host" name another host; so does anything the resolution takes elsewhere.
  if (text.size() >= 2 && (text[0] == '/' || text[0] == '\\') && (text[1] == '/' || text[1] == '\\')) return std::nullopt;
  // Only the path is searched for "..", so the same dots in a query or fragment are allowed.
  std::string_view path = text.substr(0, text.find_first_of("?#"));
  // Splits at both kinds of slash and refuses a segment that is exactly "..", even where it would
  // stay below the root: "/a/../b" is refused, "/a..b" is not.
  for (std::size_t start = 0; start <= path.size();) {
    auto end = path.find_first_of("/\\", start);
    if (path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start) == "..") return std::nullopt;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string joined(kOrigin);
  if (text.empty() || (text[0] != '/' && text[0] != '\\')) joined += '/';
  joined += text;
  auto resolved = config::parse_web_url(joined);
  if (!resolved || resolved->host != "app.invalid" || !resolved->userinfo.empty() || !resolved->port.empty())
    return std::nullopt;
  // Drops the leading slash to make the page app-relative: "/settings?tab=1#top" gives
  // "settings?tab=1#top", and "/" gives an empty text, which the caller reads as the start page.
  std::string page = resolved->path.substr(1);
  if (resolved->query) page += "?" + *resolved->query;
  if (resolved->fragment) page += "#" + *resolved->fragment;
  return page;
}

}  // namespace

// The comparison is exact, so "Dark" counts as "system". In that case no native theme is fixed,
// and only the background depends on the callback.
ThemeChoice choose_theme(const std::optional<std::string>& theme_mode, const std::function<bool()>& app_theme_is_light) {
  if (theme_mode == "dark") return {"dark", Theme::Dark, kDarkBackground};
  if (theme_mode == "light") return {"light", Theme::Light, kLightBackground};
  return {"system", std::nullopt, app_theme_is_light() ? kLightBackground : kDarkBackground};
}

bool app_theme_is_light() {
  auto value = platform::registry::get_value(platform::registry::Hive::CurrentUser, kThemeKey, kLightThemeValue);
  // Two different misses: the read failed, or it succeeded and found no value.
  if (!value || !*value) return false;
  if ((*value)->type != static_cast<std::uint32_t>(platform::registry::ValueType::Dword) || (*value)->bytes.size() != 4)
    return false;
  const auto& b = (*value)->bytes;
  std::uint32_t n = 0;
  // The DWORD is stored with its lowest byte first, so the loop starts at the last byte: 01 00 00
  // 00 gives 1. The cast keeps bytes from 0x80 up from being sign-extended.
  for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(b[static_cast<std::size_t>(i)]);
  return n != 0;
}

std::string main_window_page(const std::optional<std::string>& start_page) {
  const std::string wanted = start_page.value_or("/");
  auto page = resolve_in_origin(wanted);
  if (page && page->empty()) return "index.html";
  if (page && is_app_relative_page(*page)) return *page;
  // Dumped as JSON, the page appears quoted and with its control characters escaped, so it stays
  // on one log line.
  LOG_WARN(LogType::Window, "start page {} is not a page of the program; opening / instead",
           nlohmann::json(wanted).dump());
  return "index.html";
}

std::string theme_script(std::string_view mode) {
  // The globals must come before the bootstrap, which reads them as soon as it runs. The bootstrap
  // is passed as an argument, so its own braces need no doubling.
  return fmt::format("window.__ZELTO_INITIAL_THEME_MODE = {};\nwindow.__ZELTO_INITIAL_THEME_COLORS = {{ darkBg: \"#2E303D\", lightBg: \"#F5F5F5\" }};\n{}",
                     nlohmann::json(std::string(mode)).dump(), kThemeBootstrap);
}

std::string api_list_script(std::string_view setting) {
  constexpr std::size_t kAddressMax = 512;
  nlohmann::json hosts = nlohmann::json::array();
  while (!setting.empty()) {
    const auto comma = setting.find(',');
    // Without a comma the count is npos and the item is all that remains; the next line then
    // empties `setting`, which ends the loop.
    std::string_view item = setting.substr(0, comma);
    setting = comma == std::string_view::npos ? std::string_view{} : setting.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.empty()) continue;
    std::optional<config::WebUrl> url;
    // The length is tested first, so an overlong item is never parsed and is refused as if it were
    // no address.
    if (item.size() <= kAddressMax)
      if (auto parsed = config::parse_web_url(item)) url = std::move(*parsed);
    const bool loopback = url && (url->host == "127.0.0.1" || url->host == "localhost" || url->host == "[::1]");
    // The first matching reason is the one logged. The missing URL has to be tested first because
    // the later tests read `url`, and the full list comes last, so a bad address is reported for
    // its own fault even then.
    const char* refused = !url                                                   ? "not a web address of at most 512 bytes"
                          : url->scheme != "https" && !loopback                  ? "plain http off loopback"
                          : !url->userinfo.empty() || url->query || url->fragment ? "it carries a user, query or fragment"
                          : hosts.size() == kApiListMax                           ? "the list is full"
                                                                                  : nullptr;
    if (refused) {
      LOG_WARN(LogType::Window, "{} drops an API host: {}", kApiListVariable, refused);
      continue;
    }
    std::string host = url->serialize();
    if (host.ends_with('/')) host.pop_back();
    hosts.push_back(std::move(host));
  }
  // With no script the global stays undefined, which leaves the page its built-in list.
  if (hosts.empty()) return {};
  std::string list = hosts.dump();
  // Inside the document's own script element: no text may end it.
  for (auto at = list.find('<'); at != std::string::npos; at = list.find('<', at)) list.replace(at, 1, "\\u003c");
  return fmt::format("window.__TOLVANE_API_LIST__ = Object.freeze({});\n", list);
}

namespace {
// Read once: the environment of the start is the setting of the run.
const std::string& api_list_of_this_run() {
  static const std::string script = [] {
    const char* setting = std::getenv(kApiListVariable);
    return setting ? api_list_script(setting) : std::string();
  }();
  return script;
}
}  // namespace

void on_main_window_page_load(Window& window, const PageLoadEvent& event) {
  if (event.stage != PageLoadEvent::Stage::Finished) return;
  // A failed show does not stop the attempt to focus; each is logged by itself.
  if (Status shown = window.show(); !shown) LOG_FAILURE(LogType::Window, shown.error());
  if (Status focused = window.set_focus(); !focused) LOG_FAILURE(LogType::Window, focused.error());
}

void ensure_main_window_size(Window& window) {
  auto size = window.outer_size();
  // A size that cannot be read leaves the window as it is.
  if (!size) return;
  // One short side is enough: 300×900 is reset to 940×700, while exactly 520×520 is kept.
  if (size->width >= kMainWindowMinSize.width && size->height >= kMainWindowMinSize.height) return;
  if (Status set = window.set_size(kMainWindowSize); !set) LOG_FAILURE(LogType::Window, set.error());
  if (Status centred = window.center(); !centred) LOG_FAILURE(LogType::Window, centred.error());
}

WindowOptions main_window_options(const config::IZelto& settings, const AppHandle& app,
                                  const std::function<bool()>& light) {
  const ThemeChoice choice = choose_theme(settings.theme_mode, light);
  WindowOptions o;
  o.label = "main";
  o.page = main_window_page(settings.start_page);
  o.title = "TolvaneVPN";
  o.center = true;
  o.size = kMainWindowSize;
  o.min_size = kMainWindowMinSize;
  o.visible = false;
  o.decorations = true;
  o.theme = choice.theme;
  o.background = choice.background;
  // Both scripts share one string; the API list ends in a semicolon and line feed, or is empty, so
  // the theme script can follow directly.
  o.initialization_script = api_list_of_this_run() + theme_script(choice.mode);
  // Weakly: the window lives inside the application it would otherwise keep alive.
  o.on_page_load = [weak = std::weak_ptr<App>(app.shared())](const PageLoadEvent& event) {
    auto alive = weak.lock();
    if (!alive) return;
    if (auto window = alive->get_window("main")) on_main_window_page_load(*window, event);
  };
  return o;
}

// `app` is taken by value so that it lives in the coroutine's frame across the suspensions.
runtime::Task<Result<std::shared_ptr<Window>>> create_main_window(AppHandle app) {
  auto store = co_await config::Config::global();
  auto settings = store->settings()->latest();
  // The registry is read here, and only when the setting does not fix the theme, so the job sent
  // to the main thread just builds the window. The lambda below hands over the stored answer.
  const bool light = settings->theme_mode != "dark" && settings->theme_mode != "light" && app_theme_is_light();
  WindowOptions options = main_window_options(*settings, app, [light] { return light; });
  auto build = [app, options]() -> Result<std::shared_ptr<Window>> {
    auto made = app->create_window(options);
    if (!made) return fail(made.error().message());
    // Done before the window is handed out, while it is still hidden, so no resize is seen.
    ensure_main_window_size(**made);
    return made;
  };
  auto built = run_on_main<std::shared_ptr<Window>>(*app, build, kBuildLimit);
  co_return co_await std::move(built);
}

}  // namespace tolvane::core::window
