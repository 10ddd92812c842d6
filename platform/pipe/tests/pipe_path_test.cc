/*
 * Tests the way from a pipe name to a socket path, along with file digests, the runtime folder and
 * peer credentials. The tests work on real files, FIFOs, folders and sockets, in a temporary
 * folder where they need one, and the path test goes as far as binding the result. The errors of
 * the file digest are compared whole, so rewording one in the code fails here.
 */
#include "libs/test-support/scoped-env.h"
#include "libs/test-support/temp-dir.h"
#include "platform/pipe/pipe-path.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace tolvane::platform::pipe {
namespace {

namespace fs = std::filesystem;

using test_support::ScopedEnv;
using test_support::TempDir;

TEST(PipeName, AcceptsThePipePrefixInAnyCase) {
  EXPECT_EQ(pipe_name("\\\\.\\pipe\\zelto-mihomo").value(), "zelto-mihomo");
  EXPECT_EQ(pipe_name("\\\\.\\PIPE\\x").value(), "x");
  // Only the second fails for its length; the others are longer than the nine-character prefix but
  // do not begin with it.
  for (std::string_view bad : {"zelto-mihomo", "\\\\.\\pipe\\", "/tmp/a.sock", "\\\\host\\pipe\\x"})
    EXPECT_FALSE(pipe_name(bad).has_value()) << bad;
}

TEST(Sha256File, ReadInBlocksItIsTheDigestOfTheWholeFile) {
  TempDir dir("tvn-digest");
  // Empty, a known vector, and one spanning several read blocks with a part block at its end.
  std::string large(3 * 65536 + 123, '\0');
  // The pattern repeats every 251 bytes, which does not divide 65536, so the blocks differ and a
  // swapped or repeated one would change the digest.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 % 251);
  const struct {
    std::string bytes, expected;
  } cases[] = {{"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
               {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
               {large, sha256_hex(large)}};
  for (const auto& c : cases) {
    const fs::path file = dir.path / "file";
    // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
    // before it is read.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
    auto digest = sha256_file_hex(file);
    ASSERT_TRUE(digest.has_value()) << digest.error().full();
    EXPECT_EQ(*digest, c.expected) << c.bytes.size() << " bytes";
  }
}

TEST(Sha256File, AMissingFileOrAFolderFailsWithTheSystemsText) {
  TempDir dir("tvn-digest");
  auto missing = sha256_file_hex(dir.path / "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().full(), "could not open " + (dir.path / "absent").string() + ": No such file or directory");
  // A folder can be opened for reading; it is the read that fails, hence "could not read".
  auto folder = sha256_file_hex(dir.path);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().full(), "could not read " + dir.path.string() + ": Is a directory");
}

TEST(Sha256File, AFifoInPlaceOfTheFileFailsAtOnceInsteadOfWaitingForAWriter) {
  TempDir dir("tvn-digest");
  const fs::path fifo = dir.path / "core";
  // No one opens the FIFO for writing, so a blocking open would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto digest = sha256_file_hex(fifo);
  ASSERT_FALSE(digest.has_value());
  EXPECT_EQ(digest.error().full(), "could not read " + fifo.string() + ": not a regular file");
}

TEST(SocketFileName, ShortPlainNamesStayReadable) {
  EXPECT_EQ(socket_file_name("clash-zelto-service", 20).value(), "clash-zelto-service");
}

TEST(SocketFileName, LongAndUnusualNamesAreShortenedDeterministically) {
  // The sidecar pipe of a user: 29 characters and a 64-digit digest.
  std::string sidecar = "zelto-mihomo-sidecar-release-" + std::string(64, 'a');
  // The name has 93 bytes and the folder leaves 107 - 40 - 1 = 66, so it is shortened to 24 + 1 +
  // 32 = 57.
  std::string dir(40, 'd');
  auto a = socket_file_name(sidecar, dir.size()).value();
  auto b = socket_file_name(sidecar, dir.size()).value();
  EXPECT_EQ(a, b);
  EXPECT_LE(dir.size() + 1 + a.size(), kMaxSocketPath);
  EXPECT_TRUE(a.starts_with("zelto-mihomo-sidecar-rel")) << a;
  // Another user's digest gives another file.
  std::string other = "zelto-mihomo-sidecar-release-" + std::string(64, 'b');
  // Both names share the 24 characters kept as prefix; only the digest tells them apart.
  EXPECT_NE(socket_file_name(other, dir.size()).value(), a);
  // Names that are not plain file names never reach the file system as they are.
  for (std::string_view odd : {"..", ".", "a/b", "x y", "名字"}) {
    auto file = socket_file_name(odd, 10).value();
    EXPECT_EQ(file.find('/'), std::string::npos) << odd;
    EXPECT_NE(file, odd);
    // None of these prefixes holds a dash, so the first dash is the one before the 32 digits.
    EXPECT_EQ(file.size(), file.find('-') + 33) << file;
  }
  EXPECT_FALSE(socket_file_name("", 10).has_value());
  // 106 bytes of folder and the slash already use up all 107.
  EXPECT_FALSE(socket_file_name("x", 106).has_value());
}

TEST(PipePath, FitsASocketAddressAndBinds) {
  TempDir dir;
  std::string pipe = "\\\\.\\pipe\\zelto-mihomo-sidecar-release-" + std::string(64, 'c');
  fs::path path = pipe_path_in(dir.path, pipe).value();
  EXPECT_EQ(path.parent_path(), dir.path);
  EXPECT_LE(path.native().size(), kMaxSocketPath);

  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The extra byte is the terminating zero; sun_path has 108 bytes, room for 107 and the zero.
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

TEST(RuntimeDir, TheEnvironmentsFolderIsUsedAndKeptPrivate) {
  TempDir dir;
  fs::path runtime = dir.path / "rt";
  // Held in an optional so that emplace further down ends this setting before the next one is
  // made.
  std::optional<ScopedEnv> env(std::in_place, "TOLVANE_RUNTIME_DIR", runtime.string());
  EXPECT_EQ(runtime_dir(), runtime);
  ASSERT_TRUE(ensure_runtime_dir().has_value());
  struct stat st {};
  ASSERT_EQ(::stat(runtime.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A loose folder of ours is tightened; a file in its place is refused.
  ::chmod(runtime.c_str(), 0755);
  ASSERT_TRUE(ensure_runtime_dir().has_value());
  ::stat(runtime.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  fs::path file = dir.path / "file";
  { std::FILE* f = std::fopen(file.c_str(), "w"); std::fclose(f); }
  env.emplace("TOLVANE_RUNTIME_DIR", file.string());
  EXPECT_FALSE(ensure_runtime_dir().has_value());

  // Only text is joined here, so it works although the "folder" is a file.
  EXPECT_EQ(pipe_path("\\\\.\\pipe\\abc").value(), file / "abc");
}

TEST(PeerCredentials, ReportsOurOwnProcess) {
  int fds[2];
  // Both ends belong to this process, so the peer's ids are our own.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto cred = peer_credentials(fds[0]);
  ASSERT_TRUE(cred.has_value());
  EXPECT_EQ(cred->pid, ::getpid());
  EXPECT_EQ(cred->uid, ::geteuid());
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_FALSE(peer_credentials(-1).has_value());
}

}  // namespace
}  // namespace tolvane::platform::pipe
