/*
 * Writes each request to the folder's log, then either declines it or runs the program as a child
 * process and answers its exit code. Logging comes first, so a declined request is on record too,
 * and one that cannot be recorded starts nothing.
 */
#include "platform/elevation/elevation.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "libs/files/user-folders.h"
#include "platform/process/process.h"

namespace tolvane::platform::elevation {

namespace fs = std::filesystem;

fs::path standin_dir() {
  // A variable set to the empty string counts as unset.
  if (const char* dir = std::getenv("TOLVANE_ELEVATION_DIR"); dir && *dir) return dir;
  if (auto run = files::user_runtime_folder()) return *run / "tolvane-elevation";
  return fs::temp_directory_path() / fmt::format("tolvane-elevation-{}", ::getuid());
}

namespace {

// One line per request: the program and each argument, tab-separated.
Status record_request(const fs::path& dir, const fs::path& program, const std::vector<std::string>& args) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("{} (os error {})", ec.message(), ec.value()));
  std::ofstream log(dir / "requests.log", std::ios::app);
  log << program.string();
  for (const auto& a : args) log << '\t' << a;
  log << '\n';
  // A failed open leaves the stream in its failed state, so this check reports that too.
  if (!log) return fail("failed to record the elevation request");
  return {};
}

}  // namespace

// The parameters are taken by value so that the coroutine's frame holds them across the wait.
runtime::Task<Result<int>> run_as_admin_and_wait(fs::path program, std::vector<std::string> args, fs::path dir) {
  if (Status recorded = record_request(dir, program, args); !recorded) co_return std::unexpected(recorded.error());
  std::error_code ec;
  // Only the file's existence counts, and a lookup that fails reads as no file.
  if (fs::exists(dir / "decline", ec)) co_return fail(fmt::format("{} (os error {})", kCancelledText, kErrorCancelled));
  process::Command command;
  command.program = program.string();
  command.args = std::move(args);
  auto child = process::Child::spawn(command);
  if (!child) co_return std::unexpected(std::move(child).error());
  auto status = co_await (*child)->wait();
  co_return status.code.value_or(-1);
}

}  // namespace tolvane::platform::elevation
