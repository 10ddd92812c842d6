/*
 * Turns a notification into translation keys, then into texts, and passes these to the application
 * handle. The kind's name forms the middle of both keys, and the toggles choose their body key by
 * state. Text lookup and filling in the mode happen before the showing task is created, so that
 * task holds only strings it owns.
 */
#include "src/notify/desktop.h"

#include "libs/i18n/translate.h"
#include "src/notify/handle.h"

namespace tolvane::notify {
namespace {

// These names become part of the translation keys, so changing one also means changing the
// translation tables.
std::string_view kind_name(NotificationKind k) {
  switch (k) {
    case NotificationKind::dashboardToggled: return "dashboardToggled";
    case NotificationKind::clashModeChanged: return "clashModeChanged";
    case NotificationKind::systemProxyToggled: return "systemProxyToggled";
    case NotificationKind::systemProxyFailed: return "systemProxyFailed";
    case NotificationKind::systemProxyGuardStopped: return "systemProxyGuardStopped";
    case NotificationKind::tunModeToggled: return "tunModeToggled";
    case NotificationKind::lightweightModeEntered: return "lightweightModeEntered";
    case NotificationKind::profilesReactivated: return "profilesReactivated";
    case NotificationKind::appQuit: return "appQuit";
  }
  return "appQuit";
}

runtime::Task<void> show(NotificationText text) {
  Handle::show_notification(text.title, text.body);
  co_return;
}

}  // namespace

std::string fill_placeholder(std::string text, std::string_view placeholder, std::string_view value) {
  // An empty placeholder is found at every position, so the loop below might never end.
  if (placeholder.empty()) return text;
  // The search resumes after the inserted value, so a value that itself contains the placeholder
  // is not expanded again.
  for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
    text.replace(at, placeholder.size(), value);
  return text;
}

NotificationKeys notification_keys(const DesktopNotification& n) {
  std::string stem = "notifications." + std::string(kind_name(n.kind)) + ".";
  bool toggle = n.kind == NotificationKind::systemProxyToggled || n.kind == NotificationKind::tunModeToggled;
  // For example, tunModeToggled with on set gives "notifications.tunModeToggled.title" and
  // "notifications.tunModeToggled.on".
  return {stem + "title", stem + (toggle ? (n.on ? "on" : "off") : "body")};
}

NotificationText notification_text(const DesktopNotification& n) {
  auto keys = notification_keys(n);
  NotificationText text{i18n::translate(keys.title), i18n::translate(keys.body)};
  if (n.kind == NotificationKind::clashModeChanged) text.body = fill_placeholder(std::move(text.body), "{mode}", n.mode);
  return text;
}

// Deliberately a plain function: as a coroutine it could read the borrowed mode text after the
// caller's string is gone.
runtime::Task<void> send_desktop_notification(DesktopNotification n) { return show(notification_text(n)); }

}  // namespace tolvane::notify
