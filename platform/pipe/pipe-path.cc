/*
 * Maps a pipe name to a socket path and looks after the folder that holds it. pipe_path_in strips
 * the Windows prefix with pipe_name, then socket_file_name either keeps the name or shortens it to
 * what the folder's length leaves free. The mapping creates nothing on disk; ensure_runtime_dir is
 * what makes the folder and checks it. The SHA-256 functions serve the shortening and the digest
 * of whole files, and peer_credentials asks the kernel who is at the other end of a socket.
 */
#include "platform/pipe/pipe-path.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "libs/base/ascii.h"
#include "libs/files/user-folders.h"

namespace tolvane::platform::pipe {
namespace {

// Names kept as they are: the characters every file system and shell handles without quoting.
bool plain_name(std::string_view name) {
  // "." and ".." would pass the character test below but name folders.
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string errno_text(int err) { return std::strerror(err); }

std::string hex_of(const unsigned char* digest, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace

std::string sha256_hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return hex_of(digest, SHA256_DIGEST_LENGTH);
}

Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
  // Opened without blocking and checked before the first read: a FIFO or a device in place of the
  // file would otherwise hold the caller until some writer came.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(fmt::format("could not open {}: {}", path.string(), errno_text(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, as close may overwrite errno.
    const int error = errno;
    ::close(fd);
    return fail(fmt::format("could not read {}: {}", path.string(), errno_text(error)));
  }
  // Folders pass, so that the read below fails with the system's own "Is a directory".
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    ::close(fd);
    return fail(fmt::format("could not read {}: not a regular file", path.string()));
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // A failed allocation or start leaves `ok` false; the loop is then skipped and the error is
  // returned after the file is closed.
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  std::array<unsigned char, 1 << 16> block{};
  int read_error = 0;
  while (ok) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) read_error = errno;
    if (n <= 0) break;
    ok = EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(n)) == 1;
  }
  ::close(fd);
  if (read_error != 0) return fail(fmt::format("could not read {}: {}", path.string(), errno_text(read_error)));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!ok || EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return fail("SHA-256 is not available");
  return hex_of(digest, length);
}

std::filesystem::path runtime_dir() {
  // A variable that is set but empty counts as unset.
  if (const char* env = std::getenv("TOLVANE_RUNTIME_DIR"); env != nullptr && *env != '\0') return env;
  if (auto run = files::user_runtime_folder()) return *run / "tolvanevpn";
  return std::filesystem::path(fmt::format("/tmp/tolvanevpn-{}", ::geteuid()));
}

Result<std::filesystem::path> ensure_runtime_dir() {
  std::filesystem::path dir = runtime_dir();
  std::error_code ec;
  // The error is dropped here because mkdir fails next if the parent is still missing, and that
  // failure is reported. Parents get the default modes; only the last folder is made with 0700.
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(fmt::format("failed to create runtime folder {}: {}", dir.string(), errno_text(errno)));
  struct stat st {};
  // lstat looks at the entry itself: a symbolic link, even to a folder of ours, fails the folder
  // test below. mkdir's EEXIST says only that something has the name, so kind, owner and modes are
  // checked on every call.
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
  // Also refuses the bare prefix, so the name returned has at least one character.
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
  // With a folder path of 40 bytes, 107 - 40 - 1 leaves 66 bytes for the file.
  std::size_t room = kMaxSocketPath - dir_length - 1;
  if (plain_name(name) && name.size() <= room) return std::string(name);

  // Shortened: a readable prefix of the plain characters, "-", and 32 hex digits of the digest.
  std::string digest = sha256_hex(name).substr(0, 32);
  // The least a shortened name needs is 34 bytes: one prefix character, the dash and 32 digits.
  if (room < digest.size() + 2) return fail("runtime folder path is too long for socket files");
  std::string prefix;
  for (unsigned char c : name) {
    // Stops at 24 characters or when prefix, dash and digest fill the room. With a room of 34 the
    // first character goes in (0 + 33 < 34), the second does not (1 + 33 = 34).
    if (prefix.size() >= 24 || prefix.size() + 1 + digest.size() >= room) break;
    // No dot here, unlike in plain_name: ".." becomes "__".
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

// SO_PEERCRED reports the credentials noted when the connection was made, so a peer that has since
// changed its user is still shown as it was.
Result<PeerCredentials> peer_credentials(int socket_fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return fail(fmt::format("failed to read the peer's credentials: {}", errno_text(errno)));
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

}  // namespace tolvane::platform::pipe
