// The shell's own plugin commands, shared by every shell: a page's call passes the command gate,
// then either reaches one of the shell's plugins here (events, window, clipboard, dialogs, files,
// paths, opener, app, resources, the updater's check) or goes on to the program's command handler
// (its own commands and the plugins the program implements, such as the core controller's).
//
// The commands are one table of (plugin, command, argument record, handler): one dispatch finds the
// row, decodes the record (platform/shell/command-args.h), which forms every argument refusal, and
// runs the handler. A new command is one row and its record.
//
// The plugins here work over the seam: windows and the desktop services of services.h, which a
// shell registers as typed state. Everything that touches a window or a service runs on the main
// thread; the call waits for it without blocking its own thread. File reads go to the blocking pool.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "platform/shell/app.h"
#include "platform/shell/commands.h"
#include "platform/manifest/app-manifest.h"
#include "platform/manifest/command-gate.h"

namespace tolvane::platform::shell::plugins {

// One call as a shell's bridge receives it.
struct PageCall {
  std::string command;
  Json args;  // an object
  manifest::CallOrigin origin;
  // The page that called: its window label in the desktop shell, one socket in the headless one.
  // Event listeners belong to it.
  std::string page;
  std::function<std::shared_ptr<ProgressChannel>(const std::string& arg)> channel;
};

// What the app plugin answers for "name" and "version": the manifest's package description.
struct AppIdentity {
  std::string name;
  std::string version;
};
[[nodiscard]] AppIdentity identity_of(const manifest::AppManifest& context);

// The events each page listens to ("plugin:event|listen"), so a shell sends a page only those.
class PageListeners {
 public:
  using Id = std::uint64_t;
  Id listen(const std::string& page, const std::string& event);
  // False when the id is not one of this page's listeners of that event.
  bool unlisten(const std::string& page, const std::string& event, Id id);
  [[nodiscard]] bool listens(std::string_view page, std::string_view event) const;
  // A page that went away (a closed socket, a destroyed window).
  void forget(std::string_view page);

 private:
  struct Entry {
    std::string page, event;
  };
  mutable std::mutex mu_;
  Id next_ = 1;
  std::map<Id, Entry> entries_;
};

// What a command's handler works with: the shell's parts and the admitted call.
struct CommandContext {
  App& app;
  const manifest::CommandGate& gate;
  const AppIdentity& identity;
  PageListeners& listeners;
  const manifest::Admission& admission;
  const PageCall& call;
};

// One row of the table: the plugin and command a page names ("plugin:window|show"), and the call that
// decodes the command's argument record and runs its handler.
struct PluginCommandRow {
  std::string_view plugin;
  std::string_view command;
  runtime::Task<CommandResult> (*run)(CommandContext context);
};

// The table, in order; also read by the check of the front end's command wrappers.
[[nodiscard]] std::span<const PluginCommandRow> plugin_command_table();

class PluginCommands {
 public:
  using Context = CommandContext;

  // `app` owns this layer and outlives every call; `grants` outlives it as well.
  PluginCommands(App& app, const manifest::GrantTables& grants, AppIdentity identity, CommandHandler commands);
  PluginCommands(const PluginCommands&) = delete;
  PluginCommands& operator=(const PluginCommands&) = delete;

  // Admits the call and answers it; a refusal reaches no plugin and no handler.
  runtime::Task<CommandResult> call(PageCall call);

  [[nodiscard]] PageListeners& listeners() { return listeners_; }

 private:
  runtime::Task<CommandResult> plugin_call(const manifest::Admission& admission, const PageCall& call);

  App& app_;
  manifest::CommandGate gate_;
  AppIdentity identity_;
  CommandHandler commands_;
  PageListeners listeners_;
};

// Text from a file as the front end can take it: invalid UTF-8 sequences become U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

}  // namespace tolvane::platform::shell::plugins
