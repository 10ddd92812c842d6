#include "src/utils/schtasks/auto-launch.h"

#include <iconv.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "libs/base/utf8.h"
#include "libs/encoding/utf16.h"
#include "libs/files/write-file.h"
#include "libs/logging/log.h"
#include "libs/runtime/task.h"
#include "platform/process/process.h"
#include "src/utils/dirs.h"
#include "libs/base/space.h"

namespace tolvane::utils::schtasks {

namespace fs = std::filesystem;

namespace {

constexpr TaskKindInfo kUser{"Clash Zelto", "clash-zelto-task-user.xml", "LeastPrivilege", "user"};
constexpr TaskKindInfo kAdmin{"Clash Zelto (Admin)", "clash-zelto-task-admin.xml", "HighestAvailable", "admin"};

constexpr std::string_view kTaskNamespace = "http://schemas.microsoft.com/windows/2004/02/mit/task";

std::string trimmed(std::string_view s) { return std::string(trim_unicode_space(s)); }

std::optional<std::string> env_of(const AutoLaunchSettings& settings, const std::string& name) {
  return settings.env ? settings.env(name) : std::nullopt;
}

// One element of the definition: its depth, name, attributes as written, and text for a leaf.
struct Line {
  int depth;
  std::string_view element;
  std::string attributes;
  std::optional<std::string> text;
};

std::string io_error_text(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

// Runs the tool with these arguments; a start failure reads "failed to execute schtasks: …".
runtime::Task<Result<platform::process::Output>> run_tool(const AutoLaunchSettings& settings,
                                                         std::vector<std::string> args) {
  platform::process::Command command;
  command.program = settings.tool.string();
  command.args = std::move(args);
  auto out = co_await platform::process::output(std::move(command));
  if (!out) co_return fail("failed to execute schtasks: " + out.error().full());
  co_return out;
}

// The effective user's name from the account database, when it has an entry.
std::optional<std::string> account_name_of_user() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  if (!found || !found->pw_name) return std::nullopt;
  return std::string(found->pw_name);
}

Result<fs::path> self_exe() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(io_error_text(ec));
  return p;
}

}  // namespace

const TaskKindInfo& kind_info(TaskKind kind) { return kind == TaskKind::User ? kUser : kAdmin; }

AutoLaunchSettings AutoLaunchSettings::defaults() {
  AutoLaunchSettings s;
  auto exe = self_exe();
  s.tool = exe ? exe->parent_path() / "schtasks" : fs::path("schtasks");
  s.env = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
  s.account_name = account_name_of_user;
  s.exe_path = self_exe;
  s.home_dir = [] { return dirs::app_home_dir(); };
  return s;
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&apos;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

Result<std::string> task_user_id(const AutoLaunchSettings& settings) {
  auto name = env_of(settings, "USERNAME");
  if (!name) name = env_of(settings, "USER");
  if (!name && settings.account_name) name = settings.account_name();
  if (!name) return fail("failed to get current user name");
  std::string user = trimmed(*name);
  if (user.empty()) return fail("current user name is empty");
  // A domain variable that is set but blank leaves the domain out; it does not fall back.
  auto domain = env_of(settings, "USERDOMAIN");
  if (!domain) domain = env_of(settings, "COMPUTERNAME");
  std::string d = domain ? trimmed(*domain) : std::string();
  return d.empty() ? user : d + "\\" + user;
}

std::string task_definition_text(std::string_view user_id, std::string_view run_level, std::string_view program_path) {
  const std::vector<Line> lines = {
      {0, "Task", fmt::format(" version=\"1.2\" xmlns=\"{}\"", kTaskNamespace), std::nullopt},
      {1, "Triggers", "", std::nullopt},
      {2, "LogonTrigger", "", std::nullopt},
      {3, "Enabled", "", "true"},
      {3, "UserId", "", std::string(user_id)},
      {1, "Principals", "", std::nullopt},
      {2, "Principal", " id=\"Author\"", std::nullopt},
      {3, "UserId", "", std::string(user_id)},
      {3, "LogonType", "", "InteractiveToken"},
      {3, "RunLevel", "", std::string(run_level)},
      {1, "Settings", "", std::nullopt},
      {2, "MultipleInstancesPolicy", "", "Parallel"},
      {2, "DisallowStartIfOnBatteries", "", "false"},
      {2, "StopIfGoingOnBatteries", "", "false"},
      {2, "AllowHardTerminate", "", "false"},
      {2, "StartWhenAvailable", "", "false"},
      {2, "RunOnlyIfNetworkAvailable", "", "false"},
      {2, "IdleSettings", "", std::nullopt},
      {3, "StopOnIdleEnd", "", "false"},
      {3, "RestartOnIdle", "", "false"},
      {2, "AllowStartOnDemand", "", "true"},
      {2, "Enabled", "", "true"},
      {2, "Hidden", "", "false"},
      {2, "RunOnlyIfIdle", "", "false"},
      {2, "WakeToRun", "", "false"},
      {2, "ExecutionTimeLimit", "", "PT0S"},
      {2, "Priority", "", "3"},
      {1, "Actions", " Context=\"Author\"", std::nullopt},
      {2, "Exec", "", std::nullopt},
      {3, "Command", "", std::string(program_path)},
  };
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n";
  std::vector<const Line*> open;
  auto indent = [](int depth) { return std::string(static_cast<std::size_t>(depth) * 2, ' '); };
  auto close_to = [&](int depth) {
    while (!open.empty() && open.back()->depth >= depth) {
      out += fmt::format("{}</{}>\n", indent(open.back()->depth), open.back()->element);
      open.pop_back();
    }
  };
  for (const auto& line : lines) {
    close_to(line.depth);
    if (line.text) {
      out += fmt::format("{}<{}{}>{}</{}>\n", indent(line.depth), line.element, line.attributes, *line.text, line.element);
    } else {
      out += fmt::format("{}<{}{}>\n", indent(line.depth), line.element, line.attributes);
      open.push_back(&line);
    }
  }
  close_to(0);
  return out;
}

std::string encode_utf16le_with_bom(std::string_view utf8) { return "\xFF\xFE" + encoding::utf16le_from_utf8(utf8); }

Result<std::string> decode_with_code_page(std::string_view bytes, unsigned code_page) {
  if (bytes.empty()) return std::string();
  if (bytes.size() >= (std::size_t{1} << 31)) return fail("input too large for code page conversion");
  std::string page = fmt::format("CP{}", code_page);
  iconv_t cd = iconv_open("UTF-8", page.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return fail(fmt::format("code page {} is not available", code_page));
  std::string out(bytes.size() * 4 + 4, '\0');
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char* dst = out.data();
  std::size_t out_left = out.size();
  std::size_t rc = iconv(cd, &in, &in_left, &dst, &out_left);
  iconv_close(cd);
  if (rc == static_cast<std::size_t>(-1)) return fail(fmt::format("the output is not text in code page {}", code_page));
  out.resize(out.size() - out_left);
  if (out.empty()) return fail(fmt::format("the output is not text in code page {}", code_page));
  return out;
}

std::string decode_console_output(std::string_view bytes, const AutoLaunchSettings& settings) {
  if (valid_utf8(bytes)) return std::string(bytes);
  if (auto oem = decode_with_code_page(bytes, settings.oem_code_page)) return *oem;
  if (auto ansi = decode_with_code_page(bytes, settings.ansi_code_page)) return *ansi;
  return utf8_lossy(bytes);
}

std::string command_output_text(const platform::process::Output& output, const AutoLaunchSettings& settings) {
  auto joined = [](const std::vector<std::string>& lines) {
    std::string all;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i) all += '\n';
      all += lines[i];
    }
    return all;
  };
  std::string out = trimmed(decode_console_output(joined(output.stdout_lines), settings));
  std::string err = trimmed(decode_console_output(joined(output.stderr_lines), settings));
  if (!out.empty() && !err.empty()) return out + " | " + err;
  if (!out.empty()) return out;
  if (!err.empty()) return err;
  return "unknown error";
}

Result<fs::path> startup_folder_dir(const AutoLaunchSettings& settings) {
  auto appdata = env_of(settings, "APPDATA");
  if (!appdata || !valid_utf8(*appdata)) return fail("failed to read APPDATA env var");
  fs::path dir = fs::path(*appdata) / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Startup";
  std::error_code ec;
  auto status = fs::status(dir, ec);
  if (ec || !fs::exists(status)) return fail("startup folder does not exist: " + dir.string());
  return dir;
}

runtime::Task<Status> create_auto_launch_task(TaskKind kind, AutoLaunchSettings settings) {
  const auto& info = kind_info(kind);
  auto exe = settings.exe_path();
  if (!exe) co_return fail("failed to get exe path: " + exe.error().full());
  std::string program = xml_escape(utf8_lossy(exe->string()));
  auto user = task_user_id(settings);
  if (!user) co_return std::unexpected(std::move(user).error());
  std::string text = task_definition_text(xml_escape(*user), info.run_level, program);

  auto home = settings.home_dir();
  if (!home) co_return std::unexpected(std::move(home).error());
  fs::path dir = *home / "tasks";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) co_return fail("failed to create task xml dir: " + io_error_text(ec));
  fs::path file = dir / info.xml_file;
  // Whole or not at all, so the tool never reads a definition cut by a full disk.
  if (Status written = files::replace_file(file, encode_utf16le_with_bom(text), {.mode = 0666, .keep_target_mode = true});
      !written) {
    const int err = written.error().code() != 0 ? written.error().code() : EIO;
    co_return fail("failed to write task xml: " + io_error_text(std::error_code(err, std::generic_category())));
  }

  std::vector<std::string> args{"/Create", "/TN", std::string(info.task_name), "/XML", file.string(), "/F"};
  auto run = co_await run_tool(settings, std::move(args));
  if (!run) co_return std::unexpected(std::move(run).error());
  if (run->status.code == 0) {
    LOG_INFO(LogType::Setup, "Created {} auto-launch task", info.label);
    co_return Status{};
  }
  co_return fail(fmt::format("failed to create {} task: {}", info.label, command_output_text(*run, settings)));
}

runtime::Task<Result<bool>> auto_launch_task_exists(TaskKind kind, AutoLaunchSettings settings) {
  std::vector<std::string> args{"/Query", "/TN", std::string(kind_info(kind).task_name)};
  auto run = co_await run_tool(settings, std::move(args));
  if (!run) co_return std::unexpected(std::move(run).error());
  co_return run->status.code == 0;
}

runtime::Task<Status> remove_auto_launch_task(TaskKind kind, AutoLaunchSettings settings) {
  const auto& info = kind_info(kind);
  std::vector<std::string> args{"/Delete", "/TN", std::string(info.task_name), "/F"};
  auto run = co_await run_tool(settings, std::move(args));
  if (!run) co_return std::unexpected(std::move(run).error());
  if (run->status.code == 0) {
    LOG_INFO(LogType::Setup, "Removed {} auto-launch task", info.label);
    co_return Status{};
  }
  auto exists = co_await auto_launch_task_exists(kind, settings);
  if (!exists) co_return std::unexpected(std::move(exists).error());
  if (*exists) co_return fail(fmt::format("failed to remove {} task: {}", info.label, command_output_text(*run, settings)));
  LOG_INFO(LogType::Setup, "{} auto-launch task not found, skipping removal", info.label);
  co_return Status{};
}

namespace {

runtime::Task<Status> remove_legacy_shortcuts(const AutoLaunchSettings& settings) {
  auto dir = startup_folder_dir(settings);
  if (!dir) co_return std::unexpected(std::move(dir).error());
  for (std::string_view name : {"Clash-Zelto.lnk", "Clash Zelto.lnk"}) {
    fs::path shortcut = *dir / name;
    auto removed = co_await dirs::remove_file_if_exists(shortcut);
    if (!removed) co_return std::unexpected(std::move(removed).error().context("failed to remove startup shortcut " + shortcut.string()));
  }
  co_return Status{};
}

}  // namespace

runtime::Task<Status> sync_auto_launch_task(bool enable, bool admin, AutoLaunchSettings settings) {
  if (auto cleaned = co_await remove_legacy_shortcuts(settings); !cleaned)
    LOG_WARN(LogType::Setup, "Failed to cleanup legacy startup shortcuts: {}", cleaned.error().full());

  if (enable && admin) {
    if (auto created = co_await create_auto_launch_task(TaskKind::Admin, settings); !created) co_return created;
    auto removed = co_await remove_auto_launch_task(TaskKind::User, settings);
    if (!removed) {
      discard(co_await remove_auto_launch_task(TaskKind::Admin, settings),
              "the user task's failure is the one reported; the admin task is only taken back");
      co_return removed;
    }
    co_return Status{};
  }
  if (enable) {
    auto exists = co_await auto_launch_task_exists(TaskKind::Admin, settings);
    if (!exists) co_return std::unexpected(std::move(exists).error());
    if (*exists)
      co_return fail("admin auto-launch task exists; run the app as administrator to remove it before creating a user task");
    co_return co_await create_auto_launch_task(TaskKind::User, settings);
  }
  if (admin) {
    auto user = co_await remove_auto_launch_task(TaskKind::User, settings);
    auto admin_removed = co_await remove_auto_launch_task(TaskKind::Admin, settings);
    if (!user) co_return user;
    co_return admin_removed;
  }
  if (auto removed = co_await remove_auto_launch_task(TaskKind::User, settings); !removed) co_return removed;
  auto exists = co_await auto_launch_task_exists(TaskKind::Admin, settings);
  if (!exists) co_return std::unexpected(std::move(exists).error());
  if (*exists) co_return fail("admin auto-launch task exists; run the app as administrator to remove it");
  co_return Status{};
}

}  // namespace tolvane::utils::schtasks
