/*
 * Puts a splash window on screen and swaps its page for a small animated one by script. Window
 * calls are sent to the main thread and waited for there, while the pauses between fill attempts
 * are spent on a detached thread, so showing the splash does not hold its caller for the page to
 * get ready. The window label is the only link between opening, filling and closing: each step
 * looks the window up again by it, so a splash that has gone in the meantime is an ordinary
 * outcome, not a dangling pointer.
 */
#include "src/core/updater/update-splash.h"

#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "libs/logging/log.h"
#include "platform/shell/main-thread.h"

namespace tolvane::core::updater {

namespace {

using platform::shell::AppHandle;
using platform::shell::Window;

constexpr std::string_view kStyle =
    "*{margin:0;padding:0;box-sizing:border-box}"
    "html,body{height:100%;overflow:hidden;user-select:none;-webkit-user-select:none;"
    "font-family:-apple-system,BlinkMacSystemFont,\"Segoe UI\",Roboto,\"Helvetica Neue\",Arial,sans-serif}"
    "body{display:flex;flex-direction:column;align-items:center;justify-content:center;background:#1e1e2e;color:#cdd6f4}"
    ".icon{width:48px;height:48px;margin-bottom:16px;animation:pulse 2s ease-in-out infinite}"
    ".title{font-size:16px;font-weight:600;margin-bottom:6px}"
    ".sub{font-size:13px;color:#a6adc8;margin-bottom:20px}"
    ".bar{width:200px;height:4px;background:#313244;border-radius:2px;overflow:hidden}"
    ".fill{height:100%;width:30%;background:#89b4fa;border-radius:2px;animation:ind 1.5s ease-in-out infinite}"
    "@keyframes pulse{0%,100%{opacity:1}50%{opacity:.6}}"
    "@keyframes ind{0%{margin-left:0;width:0}50%{margin-left:30%;width:40%}100%{margin-left:100%;width:0}}"
    "@media (prefers-color-scheme:light){body{background:#eff1f5;color:#4c4f69}.bar{background:#dce0e8}"
    ".fill{background:#1e66f5}.sub{color:#6c6f85}}";

constexpr std::string_view kBody =
    "<svg class=\"icon\" viewBox=\"0 0 24 24\" fill=\"none\" stroke=\"currentColor\" stroke-width=\"2\" "
    "stroke-linecap=\"round\" stroke-linejoin=\"round\"><path d=\"M21 15v4a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2v-4\"/>"
    "<polyline points=\"7 10 12 15 17 10\"/><line x1=\"12\" y1=\"15\" x2=\"12\" y2=\"3\"/></svg>"
    "<div class=\"title\">Installing Update...</div><div class=\"sub\" id=\"update-splash-version\"></div>"
    "<div class=\"bar\"><div class=\"fill\"></div></div>";

// A JavaScript string literal that no text can end early or turn into markup.
std::string script_string(std::string_view text) {
  // With the replace handler, bytes that are not valid UTF-8 become U+FFFD; the default handler
  // would throw instead. The result includes the surrounding quotes.
  std::string out = nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string safe;
  for (std::size_t i = 0; i < out.size(); ++i) {
    char c = out[i];
    if (c == '<') safe += "\\u003c";
    else if (c == '>') safe += "\\u003e";
    else if (c == '&') safe += "\\u0026";
    else if (out.compare(i, 3, "\xE2\x80\xA8") == 0) safe += "\\u2028", i += 2;
    else if (out.compare(i, 3, "\xE2\x80\xA9") == 0) safe += "\\u2029", i += 2;
    else safe += c;
  }
  return safe;
}

// Runs the script in the window on the main thread; false when the window was not ready or gone.
bool try_fill(const AppHandle& app, const std::string& script) {
  // Owns copies of the handle and the script, and looks the window up only once it runs on the
  // main thread.
  std::function<Status()> step = [app, script]() -> Status {
    auto window = app->get_window(kSplashLabel);
    if (!window) return fail("the update splash is gone");
    return window->eval_script(script);
  };
  return static_cast<bool>(platform::shell::run_on_main_blocking<void>(*app, std::move(step)));
}

// Both parameters are taken by value because the detached thread outlives the call that started
// it.
void fill_page(AppHandle app, std::string script) {
  using namespace std::chrono_literals;
  platform::shell::wait_on_process_clock(100ms);
  if (try_fill(app, script)) return;
  // Nine retries, with 5.4 seconds of pauses after the first 100 ms. A closed window looks the
  // same as one that is not ready, so the loop then runs on to its last attempt.
  for (auto pause = 200ms; pause <= 1000ms; pause += 100ms) {
    platform::shell::wait_on_process_clock(pause);
    if (try_fill(app, script)) return;
  }
}

}  // namespace

platform::shell::WindowOptions update_splash_options() {
  platform::shell::WindowOptions o;
  o.label = std::string(kSplashLabel);
  o.page = "index.html";
  o.title = "Clash Zelto - Updating";
  o.size = platform::shell::Size{300, 180};
  o.center = true;
  o.decorations = false;
  o.resizable = false;
  o.minimizable = false;
  o.maximizable = false;
  o.closable = false;
  o.always_on_top = true;
  o.visible = true;
  // The entry page is only the ground the splash page is written over: the application must not start
  // in this window, or it works on behind the splash and draws its own dialogs into it.
  o.initialization_script = "window.__TOLVANE_UPDATE_SPLASH__=true;";
  return o;
}

std::string update_splash_script(std::string_view version) {
  const std::string html = fmt::format("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style>{}</style></head><body>{}</body></html>",
                                       kStyle, kBody);
  // Doubled braces are literal ones for fmt. The version goes into its element after the write,
  // because that element exists only once the new document has been written.
  return fmt::format(
      "(function(){{var v={};document.open();document.write({});document.close();"
      "document.getElementById('update-splash-version').textContent='v'+v;}})();",
      script_string(version), script_string(html));
}

void show_update_splash(const AppHandle& app, const std::string& version) {
  std::function<Status()> create = [app]() -> Status {
    auto made = app->create_window(update_splash_options());
    if (!made) return std::unexpected(std::move(made.error()));
    return {};
  };
  auto created = platform::shell::run_on_main_blocking<void>(*app, std::move(create));
  if (!created) {
    LOG_WARN(LogType::System, "Failed to create update splash: {}", created.error().message());
    return;
  }
  // The script is built here, before the thread starts, so the thread holds no reference to the
  // caller's `version`.
  std::thread(fill_page, app, update_splash_script(version)).detach();
  LOG_INFO(LogType::System, "Update splash window shown");
}

void close_update_splash(const AppHandle& app) {
  // The bool tells "no splash open" from "close requested", so the log line below appears only
  // when there was a window.
  std::function<Result<bool>()> close = [app]() -> Result<bool> {
    auto window = app->get_window(kSplashLabel);
    if (!window) return false;
    discard(window->request_close(), "a failed close request is ignored");
    return true;
  };
  auto closed = platform::shell::run_on_main_blocking<bool>(*app, std::move(close));
  if (closed && *closed) LOG_INFO(LogType::System, "Update splash window closed");
}

}  // namespace tolvane::core::updater
