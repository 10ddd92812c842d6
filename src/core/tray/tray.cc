#include "src/core/tray/tray.h"

#include <array>
#include <cstdint>

#include "libs/base/package-version.h"
#include "libs/logging/log.h"
#include "libs/runtime/task.h"
#include "platform/image/icon-decoder.h"
#include "platform/shell/main-thread.h"
#include "src/config/config.h"
#include "src/core/notify/handle.h"

namespace tolvane::core::tray {

using core::notify::Handle;
using platform::shell::AppHandle;
using platform::shell::Icon;
using platform::shell::MenuItem;

namespace {

void put_u16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// A grey square with rounded, transparent corners and a white "T".
std::string make_builtin_icon() {
  constexpr int kSide = 64, kRadius = 12;
  constexpr std::uint32_t kPixels = kSide * kSide * 4, kMask = kSide * (kSide / 8);
  constexpr std::uint32_t kImage = 40 + kPixels + kMask;
  std::string out;
  out.reserve(6 + 16 + kImage);
  put_u16(out, 0), put_u16(out, 1), put_u16(out, 1);  // reserved, icon, one image
  out += static_cast<char>(kSide), out += static_cast<char>(kSide), out += '\0', out += '\0';
  put_u16(out, 1), put_u16(out, 32), put_u32(out, kImage), put_u32(out, 22);
  put_u32(out, 40), put_u32(out, kSide), put_u32(out, kSide * 2);  // colour and mask halves
  put_u16(out, 1), put_u16(out, 32), put_u32(out, 0), put_u32(out, kPixels);
  for (int i = 0; i < 4; ++i) put_u32(out, 0);
  auto inside = [&](int x, int y) {
    auto corner = [&](int c, int lo, int hi) { return c < lo ? lo - c : (c > hi ? c - hi : 0); };
    int dx = corner(x, kRadius, kSide - 1 - kRadius), dy = corner(y, kRadius, kSide - 1 - kRadius);
    return dx * dx + dy * dy <= kRadius * kRadius;
  };
  auto glyph = [](int x, int y) { return (y >= 14 && y < 22 && x >= 14 && x < 50) || (x >= 28 && x < 36 && y >= 14 && y < 50); };
  std::string mask;
  for (int row = kSide - 1; row >= 0; --row) {  // bottom row first
    std::array<std::uint8_t, kSide / 8> bits{};
    for (int x = 0; x < kSide; ++x) {
      const bool shown = inside(x, row);
      const std::uint8_t c = glyph(x, row) ? 255 : 153;
      out += static_cast<char>(shown ? c : 0), out += static_cast<char>(shown ? c : 0);
      out += static_cast<char>(shown ? c : 0), out += static_cast<char>(shown ? 255 : 0);
      if (!shown) bits[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
    }
    mask.append(reinterpret_cast<const char*>(bits.data()), bits.size());
  }
  out += mask;
  return out;
}

Icon to_icon(platform::image::RgbaImage image) { return Icon{image.width, image.height, std::move(image.rgba)}; }

// A step of the shell's tray, on the main thread.
runtime::Task<Status> on_main(AppHandle app, std::function<Status()> work) {
  return platform::shell::run_on_main<void>(*app, std::move(work));
}

}  // namespace

std::string_view builtin_tray_icon() {
  static const std::string icon = make_builtin_icon();
  return icon;
}

runtime::Task<std::string> TrayServices::load_icon_for_mode(config::IZelto) { co_return std::string(builtin_tray_icon()); }

runtime::Task<Result<std::vector<MenuItem>>> TrayServices::build_menu(bool) { co_return std::vector<MenuItem>{}; }

runtime::Task<std::string> TrayServices::tooltip_text() { co_return "TolvaneVPN " + std::string(kPackageVersion); }

runtime::Task<void> TrayServices::remember_selected_node(std::string, std::string) { co_return; }

std::shared_ptr<platform::shell::Tray> Tray::shell_tray() const {
  std::lock_guard lock(mu_);
  return tray_;
}

runtime::Task<Status> Tray::init() {
  if (Handle::is_exiting()) {
    LOG_DEBUG(LogType::Tray, "应用正在退出，跳过托盘初始化");
    co_return Status{};
  }
  Status created = fail("App handle not initialized");
  if (auto app = Handle::try_app_handle()) created = co_await create_tray_from_handle(*app);
  if (created) {
    LOG_INFO(LogType::Tray, "System tray created successfully");
  } else {
    LOG_WARN(LogType::Tray, "System tray creation failed: {}, Application will continue running without tray icon",
             created.error().message());
  }
  co_return Status{};
}

runtime::Task<Status> Tray::create_tray_from_handle(AppHandle app) {
  if (Handle::is_exiting()) {
    LOG_DEBUG(LogType::Tray, "应用正在退出，跳过托盘创建");
    co_return Status{};
  }
  LOG_INFO(LogType::Tray, "正在从AppHandle创建系统托盘");
  auto settings = *(co_await config::Config::global())->settings()->committed();
  const std::string bytes = co_await services_->load_icon_for_mode(settings);
  auto image = platform::image::decode_icon(bytes);
  if (!image) co_return std::unexpected(std::move(image).error());
  auto shell = app.try_state<platform::shell::Tray>();
  if (!shell) co_return fail("the shell has no system tray");

  platform::shell::Tray::Options options;
  options.id = std::string(kTrayId);
  options.icon = to_icon(std::move(*image));
  options.menu_on_left_click = settings.tray_event == std::optional<std::string>("tray_menu");
  // The handlers reach the services, not this tray: a shell may call them after the tray is gone.
  auto on_event = [services = services_](const platform::shell::TrayEvent& event) {
    if (event.kind == platform::shell::TrayEvent::Kind::MenuItem) services->on_menu_event(event.menu_id);
    else services->on_tray_icon_event(event);
  };
  auto create = on_main(app, [shell, options = std::move(options), on_event] { return shell->create(options, on_event); });
  if (Status made = co_await std::move(create); !made) co_return made;
  std::lock_guard lock(mu_);
  app_ = app;
  tray_ = std::move(shell);
  co_return Status{};
}

runtime::Task<Status> Tray::update_menu_internal(bool with_proxy_groups) {
  auto shell = shell_tray();
  if (!shell) {
    LOG_WARN(LogType::Tray, "Failed to update tray menu: tray not found");
    co_return Status{};
  }
  auto menu = co_await services_->build_menu(with_proxy_groups);
  if (!menu) co_return std::unexpected(std::move(menu).error());
  AppHandle app;
  {
    std::lock_guard lock(mu_);
    app = *app_;
  }
  auto install = on_main(app, [shell, items = std::move(*menu)] { return shell->set_menu(items); });
  if (Status set = co_await std::move(install); !set) co_return set;
  LOG_DEBUG(LogType::Tray, "托盘菜单更新成功");
  co_return Status{};
}

runtime::Task<Status> Tray::update_menu() {
  if (Handle::is_exiting()) {
    LOG_DEBUG(LogType::Tray, "应用正在退出，跳过托盘菜单更新");
    co_return Status{};
  }
  co_return co_await update_menu_internal(true);
}

runtime::Task<Status> Tray::update_icon(config::IZelto settings) {
  if (Handle::is_exiting()) {
    LOG_DEBUG(LogType::Tray, "应用正在退出，跳过托盘图标更新");
    co_return Status{};
  }
  auto shell = shell_tray();
  if (!shell) {
    LOG_WARN(LogType::Tray, "Failed to update tray icon: tray not found");
    co_return Status{};
  }
  const std::string bytes = co_await services_->load_icon_for_mode(std::move(settings));
  auto image = platform::image::decode_icon(bytes);
  if (!image) co_return std::unexpected(std::move(image).error());
  AppHandle app;
  {
    std::lock_guard lock(mu_);
    app = *app_;
  }
  auto install = on_main(app, [shell, icon = to_icon(std::move(*image))] { return shell->set_icon(icon); });
  if (Status set = co_await std::move(install); !set) LOG_ERROR(LogType::Tray, "{}", set.error().message());
  co_return Status{};
}

runtime::Task<Status> Tray::update_tooltip() {
  if (Handle::is_exiting()) {
    LOG_DEBUG(LogType::Tray, "应用正在退出，跳过托盘提示更新");
    co_return Status{};
  }
  std::string text = co_await services_->tooltip_text();
  auto shell = shell_tray();
  if (!shell) {
    LOG_WARN(LogType::Tray, "Failed to update tray tooltip: tray not found");
    co_return Status{};
  }
  AppHandle app;
  {
    std::lock_guard lock(mu_);
    app = *app_;
  }
  auto install = on_main(app, [shell, text = std::move(text)] { return shell->set_tooltip(text); });
  if (Status set = co_await std::move(install); !set) LOG_ERROR(LogType::Tray, "{}", set.error().message());
  co_return Status{};
}

namespace {

runtime::Task<void> update_menu_in_background(std::shared_ptr<Tray> tray) {
  if (Status updated = co_await tray->update_menu(); !updated) LOG_FAILURE(LogType::Tray, updated.error());
}

}  // namespace

runtime::Task<Status> Tray::refresh_after_startup() {
  if (Handle::is_exiting()) {
    LOG_DEBUG(LogType::Tray, "应用正在退出，跳过托盘局部更新");
    co_return Status{};
  }
  auto settings = *(co_await config::Config::global())->settings()->committed();
  if (Status first = co_await update_menu_internal(false); !first) co_return first;
  runtime::spawn(update_menu_in_background(shared_from_this()));
  if (Status icon = co_await update_icon(std::move(settings)); !icon) co_return icon;
  co_return co_await update_tooltip();
}

}  // namespace tolvane::core::tray
