/*
 * Keeps the window record as a small JSON object and judges whether the run it names is still
 * there. Reading treats the file as untrusted input: ownership, size, types and ranges are checked
 * in turn, and the first failure gives nothing rather than a partial record. Looking up a running
 * window builds on that reader, then asks the kernel about the process before forming an address.
 */
#include "platform/shell-headless/window-record.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "libs/files/read-file.h"
#include "libs/files/user-folders.h"
#include "libs/files/write-file.h"

namespace tolvane::platform::shell::headless {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr files::ReadRule kRecordRule{4096, false};
constexpr std::size_t kTokenLength = 48;

bool is_token(std::string_view text) {
  if (text.size() != kTokenLength) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The program a process runs; a file replaced since it started still names its old path.
std::string program_of(const std::string& proc_exe) {
  std::error_code ec;
  std::string path = fs::read_symlink(proc_exe, ec).string();
  if (ec) return {};
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

}  // namespace

Result<fs::path> headless_folder(std::string_view identifier) {
  auto config = TVN_TRY(files::user_folder(files::UserFolder::Config));
  return config / identifier;
}

std::optional<WindowRecord> read_window_record(const fs::path& folder) {
  auto file = files::open_regular_file(folder / kWindowRecordName, kRecordRule);
  if (!file) return std::nullopt;
  struct stat st {};
  // The owner is taken from the open descriptor, so the check covers the same file that is read
  // below, even if the path is replaced meanwhile.
  if (::fstat(file->fd(), &st) != 0 || st.st_uid != ::geteuid()) return std::nullopt;
  std::string text(file->size(), '\0');
  if (::pread(file->fd(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) return std::nullopt;
  // With exceptions off, malformed text gives a discarded value, which the object test below
  // refuses.
  const Json j = Json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("port") || !j["port"].is_number_unsigned()) return std::nullopt;
  // Held in 64 bits until checked: 65616 cast straight to 16 bits would pass as port 80.
  const auto port = j["port"].get<std::uint64_t>();
  if (port == 0 || port > 65535) return std::nullopt;
  WindowRecord record{static_cast<std::uint16_t>(port), std::nullopt, {}};
  const bool has_pid = j.contains("pid"), has_token = j.contains("token");
  if (has_pid != has_token) return std::nullopt;
  if (!has_pid) return record;
  if (!j["pid"].is_number_unsigned() || !j["token"].is_string()) return std::nullopt;
  const auto pid = j["pid"].get<std::uint64_t>();
  auto token = j["token"].get<std::string>();
  // Zero must not get through, since kill() takes it as the caller's own process group and would
  // succeed.
  if (pid == 0 || pid > 0x3fffffff || !is_token(token)) return std::nullopt;
  record.pid = static_cast<int>(pid);
  record.token = std::move(token);
  return record;
}

Status write_window_record(const fs::path& folder, const WindowRecord& record) {
  Json j{{"port", record.port}};
  // A token without a pid is not written, because the reader refuses one without the other.
  if (record.pid) j["pid"] = *record.pid, j["token"] = record.token;
  return files::replace_file(folder / kWindowRecordName, j.dump());
}

std::string window_address(std::uint16_t port, std::string_view token) {
  return fmt::format("http://127.0.0.1:{}/?token={}", port, token);
}

std::optional<std::string> running_window_address(const fs::path& folder) {
  auto record = read_window_record(folder);
  if (!record || !record->pid) return std::nullopt;
  // Signal 0 delivers nothing and only tests that the process exists and may be signalled.
  if (::kill(*record->pid, 0) != 0) return std::nullopt;
  const std::string ours = program_of("/proc/self/exe");
  // A pid can be reused by another program, so the executables must match; the empty test keeps
  // two unreadable links from counting as equal.
  if (ours.empty() || program_of(fmt::format("/proc/{}/exe", *record->pid)) != ours) return std::nullopt;
  return window_address(record->port, record->token);
}

}  // namespace tolvane::platform::shell::headless
