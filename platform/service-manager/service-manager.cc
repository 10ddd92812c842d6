/*
 * Keeps one JSON file per service name in a single folder and turns it into a ServiceRecord and
 * back. Nothing is cached: each call works out the folder again and goes to the disk. A query
 * checks the name, the folder, the file's kind and size and its owner before it parses, and looks
 * at the deny flag last; the first failure ends it. Writing and deleting check the name, then
 * leave permission to the file system.
 */
#include "platform/service-manager/service-manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "libs/files/write-file.h"

namespace tolvane::platform::service_manager {

namespace fs = std::filesystem;

namespace {

Error os_error(int code) { return Error(fmt::format("{} (os error {})", std::strerror(code), code)); }

// A service name is one plain file name.
Status check_name(std::string_view name) {
  // The name becomes part of a path: a slash could lead out of the folder, and a NUL would cut the
  // path short at c_str(), dropping the .json ending.
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == ".." || name.find('\0') != std::string_view::npos)
    return fail(fmt::format("invalid service name {:?}", std::string(name)));
  return {};
}

// Mode 0644 owned by uid 0 passes; 0664 fails on the group write bit.
Status trusted(const struct stat& st, std::string_view what) {
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fail(fmt::format("service manager {} is not owned and writable by root alone", what));
  return {};
}

}  // namespace

fs::path ServiceManagerSettings::folder() const {
  if (dir) return *dir;
  // An empty variable counts as unset and falls through to the default.
  if (const char* env = std::getenv("TOLVANE_SERVICE_MANAGER_DIR"); env && *env) return env;
  return fs::path(kDefaultFolder);
}

std::optional<std::string_view> state_display_name(std::uint32_t state) {
  static constexpr std::string_view names[] = {"Stopped", "StartPending", "StopPending", "Running",
                                               "ContinuePending", "PausePending", "Paused"};
  // Must come before the lookup: state 0 would wrap to a huge index. State 4 gives names[3],
  // Running.
  if (state < 1 || state > 7) return std::nullopt;
  return names[state - 1];
}

Result<ServiceRecord> query_service(const ServiceManagerSettings& settings, std::string_view name) {
  TVN_TRY(check_name(name));
  auto folder = settings.folder();
  struct stat dir {};
  // lstat does not follow a link, so a folder that is itself a symbolic link fails the S_ISDIR
  // test below. A missing folder means nothing is registered, hence NotFound.
  if (::lstat(folder.c_str(), &dir) != 0) {
    if (errno == ENOENT)
      return fail(ErrorKind::NotFound, "The specified service does not exist as an installed service. (os error 1060)");
    return fail(os_error(errno));
  }
  if (!S_ISDIR(dir.st_mode)) return fail("service manager folder is not a folder");
  TVN_TRY(trusted(dir, "folder"));

  auto path = folder / (std::string(name) + ".json");
  // O_NONBLOCK keeps a fifo of that name from hanging the open; the S_ISREG test below then
  // refuses it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT)
      return fail(ErrorKind::NotFound, "The specified service does not exist as an installed service. (os error 1060)");
    return fail(os_error(errno));
  }
  struct stat st {};
  std::string text;
  // fstat looks at the open file, so kind, size and owner belong to the file that is read. The
  // largest record taken is 65535 bytes.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < 65536) {
    text.resize(static_cast<std::size_t>(st.st_size));
    ssize_t n = ::read(fd, text.data(), text.size());
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  } else {
    ::close(fd);
    return fail("service record is not an ordinary file");
  }
  ::close(fd);
  TVN_TRY(trusted(st, "record"));

  // With exceptions off, bad JSON gives a discarded value, which is no object, so an empty text or
  // a failed read ends here too.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return fail(fmt::format("service record {} is not a JSON object", path.string()));
  ServiceRecord r;
  try {
    r.state = j.value("state", 1u);
    r.pid = j.value("pid", 0u);
    // write_service stores null for no account, and value() would throw on that, so the type is
    // tested first.
    if (j.contains("account") && j["account"].is_string()) r.account = j["account"].get<std::string>();
    r.start_type = j.value("start_type", std::string("auto"));
    r.last_exit_code = j.value("last_exit_code", 0);
    r.deny_query = j.value("deny_query", false);
  } catch (const nlohmann::json::exception& e) {
    return fail(fmt::format("service record {} is malformed: {}", path.string(), e.what()));
  }
  if (r.deny_query) return fail(ErrorKind::AccessDenied, "Access is denied. (os error 5)");
  return r;
}

Status write_service(const ServiceManagerSettings& settings, std::string_view name, const ServiceRecord& record) {
  TVN_TRY(check_name(name));
  auto folder = settings.folder();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(Error(ec.message()).context("failed to create the service manager folder"));
  nlohmann::json j = {{"state", record.state},
                      {"pid", record.pid},
                      {"start_type", record.start_type},
                      {"last_exit_code", record.last_exit_code},
                      {"deny_query", record.deny_query}};
  j["account"] = record.account ? nlohmann::json(*record.account) : nlohmann::json(nullptr);
  // Root writes the records; every user's client reads them.
  return with_context(files::replace_file(folder / (std::string(name) + ".json"), j.dump() + "\n",
                                          files::WriteOptions{.mode = 0644}),
                      "failed to write the service record");
}

Status delete_service(const ServiceManagerSettings& settings, std::string_view name) {
  TVN_TRY(check_name(name));
  auto path = settings.folder() / (std::string(name) + ".json");
  // ENOENT covers a missing folder as well as a missing record.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(os_error(errno).context("failed to delete the service record"));
  return {};
}

}  // namespace tolvane::platform::service_manager
