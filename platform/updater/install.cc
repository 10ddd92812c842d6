/*
 * Turns the bytes of an update package into a started installer and then ends the program.
 * install() drives the rest: the leading bytes decide the format, a zip is unpacked in memory to
 * the installer it holds, the result is written to a private folder, and a command line built for
 * its format goes to the release's launcher. A failing step returns its error and the process
 * lives on. The launcher, folder and exit hooks come from the release's handling record, for which
 * the functions at the end supply default values.
 */
#include "platform/updater/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "libs/base/ascii.h"
#include "libs/files/user-folders.h"
#include "libs/logging/log.h"

namespace tolvane::platform::updater {

namespace {

namespace fs = std::filesystem;

Error os_error(std::string what, int err) { return Error(fmt::format("{}: {} (os error {})", what, std::strerror(err), err)); }

// An MSI property value inside double quotes: each quote doubled.
std::string escape_msi_value(std::string_view arg) {
  std::string out;
  // The text say "hi" becomes say ""hi"".
  for (char c : arg) {
    if (c == '"') out += '"';
    out += c;
  }
  return out;
}

// The first file of the archive named like an installer, as bytes.
Result<std::string> installer_in_archive(const std::string& package) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves the buffer with the caller: libzip reads straight from package, which must
  // outlive the archive.
  zip_source_t* src = zip_source_buffer_create(package.data(), package.size(), 0, &error);
  if (!src) return fail(fmt::format("invalid update archive: {}", zip_error_strerror(&error)));
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &error);
  if (!za) {
    // The message belongs to the error object, so it is copied before that is released. After a
    // failed open the source is still ours to free; after a successful one the archive owns it.
    std::string text = zip_error_strerror(&error);
    zip_source_free(src);
    zip_error_fini(&error);
    return fail(fmt::format("invalid update archive: {}", text));
  }
  std::unique_ptr<zip_t, int (*)(zip_t*)> archive(za, zip_close);
  const zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(za, i, 0);
    // An entry without a name becomes "" and is skipped. The name serves for the suffix test
    // alone; the file on disk gets its name from install().
    std::string lower = name ? ascii_lower(name) : "";
    if (!lower.ends_with(".exe") && !lower.ends_with(".msi")) continue;
    zip_stat_t st;
    if (zip_stat_index(za, i, 0, &st) != 0) return fail("invalid update archive: an entry cannot be read");
    // Declared after the archive, so it is closed before the archive is.
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(zip_fopen_index(za, i, 0), zip_fclose);
    if (!file) return fail(fmt::format("invalid update archive: {}", zip_strerror(za)));
    std::string bytes(st.size, '\0');
    zip_int64_t got = zip_fread(file.get(), bytes.data(), bytes.size());
    // A short read is an error, so that a truncated installer is never returned.
    if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) return fail("invalid update archive: an entry cannot be read");
    return bytes;
  }
  return fail("the update archive holds no installer");
}

// The folder must be ours alone: a real folder (no link), owned by this user, with no access for
// group or others.
Status ensure_private_dir(const fs::path& dir) {
  // An existing folder is no failure here, since the checks below apply to it just as to a new
  // one. Only the last level is created; the parent must exist.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error("failed to create " + dir.string(), errno));
  struct stat st{};
  // lstat looks at a link itself, so a link to a folder fails the S_ISDIR test. For the mode, 0755
  // & 077 leaves 055 and is refused, while 0700 leaves 0.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(os_error("failed to inspect " + dir.string(), errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return fail(fmt::format("the installer folder {} is not a private folder of this user", dir.string()));
  return {};
}

// Writes the installer exclusively, without following a link; a file left by an earlier attempt is
// removed first, since nobody else can write in the folder.
Status write_installer(const fs::path& path, const std::string& bytes) {
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0 && errno == EEXIST && ::unlink(path.c_str()) == 0) fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return std::unexpected(os_error("failed to create " + path.string(), errno));
  std::size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from done until all are written.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first because close may change errno.
      int err = errno;
      ::close(fd);
      return std::unexpected(os_error("failed to write " + path.string(), err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return std::unexpected(os_error("failed to write " + path.string(), errno));
  return {};
}

// Starts no program: it logs the launch, appends it as one JSON line to the file named by the
// record variable, and reports success unless the error variable is set.
class ShellExecuteStandIn final : public InstallLauncher {
 public:
  Status shell_execute(const std::string& file, const std::string& parameters) override {
    LOG_INFO(LogType::System, "Starting installer {} {}", file, parameters);
    if (const char* record = std::getenv("TOLVANE_SHELL_EXECUTE_RECORD"); record && *record) {
      std::ofstream out(record, std::ios::app);
      out << nlohmann::json{{"file", file}, {"parameters", parameters}}.dump() << "\n";
    }
    // Checked after the recording, so a refused launch is on record too. Any non-empty value makes
    // the launch fail, even "0".
    if (const char* code = std::getenv("TOLVANE_SHELL_EXECUTE_ERROR"); code && *code) {
      int err = std::atoi(code);
      return fail(fmt::format("the shell could not start the installer (os error {})", err));
    }
    return {};
  }
};

}  // namespace

// Goes by the leading bytes alone, not by a file name. MZ opens every Windows executable, so any
// .exe counts as Nsis; an empty or unknown package is an error.
Result<PackageKind> package_kind(std::string_view b) {
  auto starts = [&](std::string_view prefix) { return b.starts_with(prefix); };
  using namespace std::string_view_literals;
  if (starts("PK\x03\x04"sv) || starts("PK\x05\x06"sv) || starts("PK\x07\x08"sv) || starts("PK00PK\x03\x04"sv))
    return PackageKind::Zip;
  if (starts("MZ")) return PackageKind::Nsis;
  if (starts("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv)) return PackageKind::Msi;
  return fail("invalid updater binary format");
}

std::string escape_windows_arg(std::string_view arg) {
  // An empty argument needs quotes or it would vanish when the arguments are joined with spaces.
  const bool quote = arg.empty() || arg.find_first_of(" \t/") != std::string_view::npos;
  std::string out;
  if (quote) out += '"';
  // Windows programs commonly read backslashes literally unless a quote follows, so a run is
  // counted and written out once the next character is known.
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Doubles the run and adds one for the quote itself: one backslash before a quote becomes
      // three, which are read back as one backslash and a literal quote.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(quote ? backslashes * 2 : backslashes, '\\');
  if (quote) out += '"';
  return out;
}

// Adds no quoting of its own, so each element of args must already be in its final form.
std::string InstallerCommand::parameters() const { return fmt::format("{}", fmt::join(args, " ")); }

InstallerCommand installer_command(PackageKind kind, const std::string& path, const AvailableUpdate& release) {
  const std::string& mode = release.install_mode;
  // The conditional yields a temporary copy whose life the reference extends, so it stays valid
  // with or without a handling record.
  const auto& program_args = release.handling ? release.handling->program_args : std::vector<std::string>{};
  InstallerCommand c;
  if (kind == PackageKind::Msi) {
    const char* root = std::getenv("SYSTEMROOT");
    c.file = root ? std::string(root) + "\\System32\\msiexec.exe" : "msiexec.exe";
    // A mode other than quiet or basicUi falls back to /passive here; in the executable branch
    // below, an unknown mode adds no display switch.
    c.args = {"/i", path, mode == "quiet" ? "/quiet" : mode == "basicUi" ? "/qb+" : "/passive", "/promptrestart"};
    c.args.insert(c.args.end(), release.installer_args.begin(), release.installer_args.end());
    if (release.relaunch) {
      std::vector<std::string> escaped;
      // Starts at 1 because element 0 is the program's own path. The arguments --tag and a"b give
      // LAUNCHAPPARGS="--tag a""b".
      for (std::size_t i = 1; i < program_args.size(); ++i) escaped.push_back(escape_msi_value(program_args[i]));
      c.args.push_back("AUTOLAUNCHAPP=True");
      c.args.push_back(fmt::format("LAUNCHAPPARGS=\"{}\"", fmt::join(escaped, " ")));
    }
    return c;
  }
  // An executable installer is run directly. In passive mode with relaunch and the one program
  // argument --min, the parameters are /P /UPDATE /R /ARGS --min, followed by the release's
  // installer_args.
  c.file = path;
  if (mode == "passive") c.args.push_back("/P");
  else if (mode == "quiet") c.args.push_back("/S");
  c.args.push_back("/UPDATE");
  if (release.relaunch) {
    if (mode != "basicUi") c.args.push_back("/R");
    c.args.push_back("/ARGS");
    for (std::size_t i = 1; i < program_args.size(); ++i) c.args.push_back(escape_windows_arg(program_args[i]));
  }
  c.args.insert(c.args.end(), release.installer_args.begin(), release.installer_args.end());
  return c;
}

// The handling record must have its launcher and exit_process set, as both are called without a
// check; before_exit may be empty.
Status install(const AvailableUpdate& release, std::string package) {
  if (!release.handling) return fail("the release carries no installation settings");
  const ReleaseHandling& h = *release.handling;
  auto kind = TVN_TRY(package_kind(package));
  if (kind == PackageKind::Zip) {
    package = TVN_TRY(installer_in_archive(package));
    // The unpacked bytes are classified afresh, so content and not the entry's name picks the
    // suffix and command. A zip inside the zip is refused.
    kind = TVN_TRY(package_kind(package));
    if (kind == PackageKind::Zip) return fail("the update archive holds no installer");
  }
  TVN_TRY(ensure_private_dir(h.installer_dir));
  const fs::path path =
      h.installer_dir / fmt::format("{}-{}-installer{}", h.app_name, release.version, kind == PackageKind::Msi ? ".msi" : ".exe");
  TVN_TRY(write_installer(path, package));
  // Runs before the launch, so if the launcher then fails, the caller gets the error with this
  // step already done.
  if (h.before_exit) h.before_exit();
  auto command = installer_command(kind, path.string(), release);
  TVN_TRY(h.launcher->shell_execute(command.file, command.parameters()));
  // default_exit_process does not return; the line below is reached only with a replacement that
  // does.
  h.exit_process(0);
  return {};
}

Status RecordingLauncher::shell_execute(const std::string& file, const std::string& parameters) {
  std::lock_guard lock(mu_);
  // Recorded before the error code is looked at, so launches() lists refused attempts too.
  launches_.push_back({file, parameters});
  if (error_code_) return fail(fmt::format("the shell could not start the installer (os error {})", *error_code_));
  return {};
}

// The code stays in force for every later launch until it is changed; nullopt lets launches
// succeed again.
void RecordingLauncher::fail_with(std::optional<int> error_code) {
  std::lock_guard lock(mu_);
  error_code_ = error_code;
}

std::vector<RecordingLauncher::Launch> RecordingLauncher::launches() const {
  std::lock_guard lock(mu_);
  return launches_;
}

std::shared_ptr<InstallLauncher> default_launcher() { return std::make_shared<ShellExecuteStandIn>(); }

// Linux ends each argument in this file with a NUL, so an empty argument is kept as an empty
// string. Element 0 is the program as it was invoked, which installer_command skips. If the file
// cannot be opened, the list is empty.
std::vector<std::string> recorded_program_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  for (char c; in.get(c);) {
    if (c == '\0') args.push_back(std::exchange(arg, {}));
    else arg += c;
  }
  if (!arg.empty()) args.push_back(arg);
  return args;
}

// In the shared temporary folder the effective user id keeps users' folders apart, and it is the
// same id that ensure_private_dir requires as owner.
fs::path default_installer_dir() {
  if (auto run = files::user_runtime_folder()) return *run / "tolvane-updater";
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / fmt::format("tolvane-updater-{}", ::geteuid());
}

void default_exit_process(int code) {
  // _Exit skips exit handlers and static destructors, so log lines still buffered would be lost
  // without this flush.
  logging::flush();
  std::_Exit(code);
}

}  // namespace tolvane::platform::updater
