#include "platform/pipe/pipe-path.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "libs/base/ascii.h"

namespace tolvane::platform::pipe {
namespace {

// Names kept as they are: the characters every file system and shell handles without quoting.
bool plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

std::string sha256_hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::filesystem::path runtime_dir() {
  if (const char* env = std::getenv("TOLVANE_RUNTIME_DIR"); env != nullptr && *env != '\0') return env;
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg == '/')
    return std::filesystem::path(xdg) / "tolvanevpn";
  return std::filesystem::path(fmt::format("/tmp/tolvanevpn-{}", ::geteuid()));
}

Result<std::filesystem::path> ensure_runtime_dir() {
  std::filesystem::path dir = runtime_dir();
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(fmt::format("failed to create runtime folder {}: {}", dir.string(), errno_text(errno)));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return fail(fmt::format("failed to inspect runtime folder {}: {}", dir.string(), errno_text(errno)));
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("runtime folder {} is not a folder", dir.string()));
  if (st.st_uid != ::geteuid())
    return fail(fmt::format("runtime folder {} belongs to another user", dir.string()));
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return fail(fmt::format("failed to restrict runtime folder {}: {}", dir.string(), errno_text(errno)));
  return dir;
}

Result<std::string> pipe_name(std::string_view pipe) {
  static constexpr std::string_view kPrefix = "\\\\.\\pipe\\";
  if (pipe.size() <= kPrefix.size()) return fail(fmt::format("not a pipe name: {}", pipe));
  if (!ascii_iequals(pipe.substr(0, kPrefix.size()), kPrefix)) return fail(fmt::format("not a pipe name: {}", pipe));
  std::string_view name = pipe.substr(kPrefix.size());
  if (name.find('\0') != std::string_view::npos) return fail("pipe name contains NUL");
  return std::string(name);
}

Result<std::string> socket_file_name(std::string_view name, std::size_t dir_length) {
  if (name.empty()) return fail("pipe name is empty");
  // dir + '/' + file must fit.
  if (dir_length + 1 >= kMaxSocketPath)
    return fail("runtime folder path is too long for socket files");
  std::size_t room = kMaxSocketPath - dir_length - 1;
  if (plain_name(name) && name.size() <= room) return std::string(name);

  // Shortened: a readable prefix of the plain characters, "-", and 32 hex digits of the digest.
  std::string digest = sha256_hex(name).substr(0, 32);
  if (room < digest.size() + 2) return fail("runtime folder path is too long for socket files");
  std::string prefix;
  for (unsigned char c : name) {
    if (prefix.size() >= 24 || prefix.size() + 1 + digest.size() >= room) break;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_';
    prefix += ok ? static_cast<char>(c) : '_';
  }
  if (prefix.empty()) prefix.push_back('p');
  return prefix + "-" + digest;
}

Result<std::filesystem::path> pipe_path_in(const std::filesystem::path& dir, std::string_view pipe) {
  std::string name = TVN_TRY(pipe_name(pipe));
  std::string file = TVN_TRY(socket_file_name(name, dir.native().size()));
  return dir / file;
}

Result<std::filesystem::path> pipe_path(std::string_view pipe) { return pipe_path_in(runtime_dir(), pipe); }

Result<PeerCredentials> peer_credentials(int socket_fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return fail(fmt::format("failed to read the peer's credentials: {}", errno_text(errno)));
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

}  // namespace tolvane::platform::pipe
