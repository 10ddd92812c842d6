// Desktop notifications: the toasts that confirm actions taken without looking at the window (global
// hotkeys) and report a few background failures of the system proxy.
//
// Each notification names its title and body keys; the texts come from the translation table in the
// current locale, so a notification reads in the user's language, and a key no locale has shows as
// itself. Showing goes through the application handle; a refusal by the desktop is not reported.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "libs/runtime/task-type.h"

namespace tolvane::notify {

enum class NotificationKind : std::uint8_t {
  dashboardToggled,
  clashModeChanged,
  systemProxyToggled,
  systemProxyFailed,
  systemProxyGuardStopped,
  tunModeToggled,
  lightweightModeEntered,
  profilesReactivated,
  appQuit,
};

struct DesktopNotification {
  NotificationKind kind;
  std::string_view mode;  // clashModeChanged: the new proxy mode, borrowed for the call
  bool on = false;        // the two toggles

  static DesktopNotification dashboardToggled() { return {NotificationKind::dashboardToggled, {}, false}; }
  static DesktopNotification clashModeChanged(std::string_view mode) {
    return {NotificationKind::clashModeChanged, mode, false};
  }
  static DesktopNotification systemProxyToggled(bool on) { return {NotificationKind::systemProxyToggled, {}, on}; }
  static DesktopNotification systemProxyFailed() { return {NotificationKind::systemProxyFailed, {}, false}; }
  static DesktopNotification systemProxyGuardStopped() {
    return {NotificationKind::systemProxyGuardStopped, {}, false};
  }
  static DesktopNotification tunModeToggled(bool on) { return {NotificationKind::tunModeToggled, {}, on}; }
  static DesktopNotification lightweightModeEntered() { return {NotificationKind::lightweightModeEntered, {}, false}; }
  static DesktopNotification profilesReactivated() { return {NotificationKind::profilesReactivated, {}, false}; }
  static DesktopNotification appQuit() { return {NotificationKind::appQuit, {}, false}; }
};

struct NotificationKeys {
  std::string title;
  std::string body;
};
struct NotificationText {
  std::string title;
  std::string body;
  friend bool operator==(const NotificationText&, const NotificationText&) = default;
};

// "notifications.<kind>.title" and ".body", or ".on"/".off" for the two toggles.
[[nodiscard]] NotificationKeys notification_keys(const DesktopNotification& n);
// The translated title and body, "{mode}" filled in for clashModeChanged.
[[nodiscard]] NotificationText notification_text(const DesktopNotification& n);

// Every occurrence of `placeholder` in `text` replaced by `value`.
[[nodiscard]] std::string fill_placeholder(std::string text, std::string_view placeholder, std::string_view value);

// Shows the notification through Handle::show_notification; completes without suspending. The texts
// are looked up when it is called, so the borrowed mode text need not outlive the call.
runtime::Task<void> send_desktop_notification(DesktopNotification n);

}  // namespace tolvane::notify
