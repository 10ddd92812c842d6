#include "libs/files/write-file.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "libs/files/temporary-name.h"
#include "libs/test-support/process-gone.h"
#include "libs/test-support/temp-dir.h"

namespace tolvane::files {
namespace {

namespace fs = std::filesystem;

// The entries of `dir` other than the named ones: temporary files left behind.
std::vector<std::string> others(const fs::path& dir, std::initializer_list<std::string> known) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (std::find(known.begin(), known.end(), name) == known.end()) out.push_back(name);
  }
  return out;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return ~0u;
  return st.st_mode & 07777;
}

// Sets the umask for one test and puts the caller's back.
struct ScopedUmask {
  explicit ScopedUmask(mode_t m) : old(::umask(m)) {}
  ~ScopedUmask() { ::umask(old); }
  mode_t old;
};

TEST(OneHomeWriteFile, TheModeAskedForWhateverTheUmask) {
  test_support::TempDir tmp("tvn-onehome");
  ScopedUmask umask(022);
  const fs::path target = tmp.path / "state.json";
  struct Row {
    const char* what;
    WriteOptions options;
    unsigned before;  // the target's bits before the write; 0 for no target
    unsigned after;
  } rows[] = {
      {"a private file", {.mode = 0600}, 0, 0600},
      {"a record others read", {.mode = 0644}, 0, 0644},
      {"more than the umask lets through", {.mode = 0666}, 0, 0666},
      {"a private file replacing an open one", {.mode = 0600}, 0644, 0600},
      {"the target's own bits", {.mode = 0666, .keep_target_mode = true}, 0640, 0640},
      {"a new file as a plain create makes it", {.mode = 0666, .keep_target_mode = true}, 0, 0644},
  };
  for (const auto& r : rows) {
    fs::remove(target);
    if (r.before) {
      std::ofstream(target) << "old";
      ASSERT_EQ(::chmod(target.c_str(), r.before), 0);
    }
    ASSERT_TRUE(replace_file(target, "new", r.options)) << r.what;
    EXPECT_EQ(test_support::read_file(target), "new") << r.what;
    EXPECT_EQ(mode_of(target), r.after) << r.what;
    EXPECT_TRUE(others(tmp.path, {"state.json"}).empty()) << r.what;
  }
}

// Many writers of one file at once, each of a content of its own, and a reader beside them: the
// reader only ever sees one content whole, the last rename wins, and no temporary file is left.
TEST(OneHomeWriteFile, WritersAtOnceInOneProcessNeverMix) {
  test_support::TempDir tmp("tvn-onehome");
  const fs::path target = tmp.path / "profiles.yaml";
  constexpr int kWriters = 6, kRounds = 40;
  std::vector<std::string> contents;
  for (int w = 0; w < kWriters; ++w) contents.push_back(std::string(256 * 1024 + w, static_cast<char>('a' + w)));
  ASSERT_TRUE(replace_file(target, contents[0], WriteOptions{}));

  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, failures{0};
  std::thread reader([&] {
    while (!done.load()) {
      const std::string now = test_support::read_file(target);
      if (std::find(contents.begin(), contents.end(), now) == contents.end()) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        // The streaming form, in pieces, so writers overlap inside their writes.
        auto placed = write_file_into_place(target, [&](FileOutput& out) -> Status {
          const std::string& c = contents[static_cast<std::size_t>(w)];
          for (std::size_t at = 0; at < c.size(); at += 4096) TVN_TRY(out.write(std::string_view(c).substr(at, 4096)));
          return {};
        });
        if (!placed || *placed != Placed::Written) ++failures;
      }
    });
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_NE(std::find(contents.begin(), contents.end(), test_support::read_file(target)), contents.end());
  EXPECT_TRUE(others(tmp.path, {"profiles.yaml"}).empty());
}

// A child that writes in a loop, told apart from the parent by pipes: it says when it is inside a
// write (or has finished some), and the parent kills it there for real.
class KilledWriter {
 public:
  // `stop_mid_write`: the child halts inside its first write, after half of the content.
  KilledWriter(const fs::path& target, std::string a, std::string b, bool stop_mid_write) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ != 0) {
      ::close(ready[1]);
      ready_ = ready[0];
      return;
    }
    ::close(ready[0]);
    for (unsigned i = 0;; ++i) {
      const std::string& c = i % 2 ? a : b;
      discard(write_file_into_place(target,
                                    [&](FileOutput& out) -> Status {
                                      TVN_TRY(out.write(std::string_view(c).substr(0, c.size() / 2)));
                                      if (stop_mid_write) {
                                        (void)!::write(ready[1], "h", 1);
                                        for (;;) ::pause();
                                      }
                                      return out.write(std::string_view(c).substr(c.size() / 2));
                                    }),
              "the parent reads the file");
      if (i == 1) (void)!::write(ready[1], "w", 1);
    }
  }
  ~KilledWriter() {
    if (ready_ >= 0) ::close(ready_);
  }
  // Waits for the child's word, then kills it outright and reaps it.
  bool kill_when_ready() {
    char c = 0;
    if (pid_ <= 0 || ::read(ready_, &c, 1) != 1) return false;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

 private:
  pid_t pid_ = -1;
  int ready_ = -1;
};

TEST(OneHomeWriteFile, KilledMidWriteLeavesTheOldFileAndTheNextWriteTidies) {
  test_support::TempDir tmp("tvn-onehome");
  const fs::path target = tmp.path / "zelto.yaml";
  const std::string old_text(1 << 20, 'o');
  ASSERT_TRUE(replace_file(target, old_text, WriteOptions{}));
  {
    KilledWriter child(target, std::string(1 << 20, 'a'), std::string(1 << 20, 'b'), true);
    ASSERT_TRUE(child.kill_when_ready());
  }
  EXPECT_EQ(test_support::read_file(target), old_text);
  // The killed writer's half-written file is all that is left beside the target.
  auto left = others(tmp.path, {"zelto.yaml"});
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with("zelto.tmp-")) << left[0];
  EXPECT_TRUE(temporary_name_owner(left[0]).has_value()) << left[0];

  ASSERT_TRUE(replace_file(target, "next", WriteOptions{}));
  EXPECT_EQ(test_support::read_file(target), "next");
  EXPECT_TRUE(others(tmp.path, {"zelto.yaml"}).empty());
}

TEST(OneHomeWriteFile, KilledInALoopLeavesOneContentWhole) {
  test_support::TempDir tmp("tvn-onehome");
  const fs::path target = tmp.path / "zelto.yaml";
  const std::string a(1 << 20, 'a'), b(1 << 20, 'b');
  ASSERT_TRUE(replace_file(target, a, WriteOptions{}));
  for (int round = 0; round < 8; ++round) {
    {
      KilledWriter child(target, a, b, false);
      ASSERT_TRUE(child.kill_when_ready()) << "round " << round;
    }
    const std::string now = test_support::read_file(target);
    EXPECT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
  }
  ASSERT_TRUE(replace_file(target, a, WriteOptions{}));
  EXPECT_TRUE(others(tmp.path, {"zelto.yaml"}).empty());
}

// Links are never followed: not at the target, not at a name that looks like a killed writer's.
TEST(OneHomeWriteFile, LinksAreReplacedOrKeptButNeverFollowed) {
  test_support::TempDir tmp("tvn-onehome");
  const fs::path dir = tmp.path;
  const fs::path outside = dir / "outside.txt";
  std::ofstream(outside) << "the user's";

  fs::create_symlink(outside, dir / "settings.json");
  ASSERT_TRUE(replace_file(dir / "settings.json", "new", WriteOptions{}));
  EXPECT_FALSE(fs::is_symlink(dir / "settings.json"));
  EXPECT_EQ(test_support::read_file(dir / "settings.json"), "new");

  // A link where only a new file may go is kept, and nothing is made where it points.
  fs::create_symlink(dir / "nowhere", dir / "token");
  auto placed = write_file_into_place(dir / "token", [](FileOutput& out) { return out.write("secret"); },
                                      {.placement = Placement::CreateOnly});
  ASSERT_TRUE(placed) << placed.error().full();
  EXPECT_EQ(*placed, Placed::TargetKept);
  EXPECT_TRUE(fs::is_symlink(dir / "token"));
  EXPECT_FALSE(fs::exists(dir / "nowhere"));

  // A link named as a killed writer's temporary file is not removed, nor is its file touched.
  const std::string stale = "settings.tmp-" + std::to_string(test_support::ended_process()) + "-aB3_-xYz0123456789QrS";
  fs::create_symlink(outside, dir / stale);
  ASSERT_TRUE(replace_file(dir / "settings.json", "newer", WriteOptions{}));
  EXPECT_TRUE(fs::is_symlink(dir / stale));
  EXPECT_EQ(test_support::read_file(outside), "the user's");
  EXPECT_TRUE(others(dir, {"outside.txt", "settings.json", "token", stale}).empty());
}

TEST(OneHomeWriteFile, CreateOnlyKeepsWhatIsThere) {
  test_support::TempDir tmp("tvn-onehome");
  const fs::path target = tmp.path / ".encryption_key";
  auto content = [](std::string text) { return [text](FileOutput& out) { return out.write(text); }; };
  auto first = write_file_into_place(target, content("first"), {.placement = Placement::CreateOnly});
  ASSERT_TRUE(first) << first.error().full();
  EXPECT_EQ(*first, Placed::Written);
  auto second = write_file_into_place(target, content("second"), {.placement = Placement::CreateOnly});
  ASSERT_TRUE(second) << second.error().full();
  EXPECT_EQ(*second, Placed::TargetKept);
  EXPECT_EQ(test_support::read_file(target), "first");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_TRUE(others(tmp.path, {".encryption_key"}).empty());
}

// A copy that arrives in pieces: nothing at the target until it is placed, and nothing at all when
// it is dropped instead.
TEST(OneHomeWriteFile, APendingFileIsPlacedOnceOrLeavesNothing) {
  test_support::TempDir tmp("tvn-onehome");
  const fs::path target = tmp.path / "provider.yaml";
  std::ofstream(target) << "old";
  {
    auto dropped = PendingFile::create(target);
    ASSERT_TRUE(dropped) << dropped.error().full();
    ASSERT_TRUE(dropped->write("never placed"));
    EXPECT_EQ(others(tmp.path, {"provider.yaml"}).size(), 1u);
  }
  EXPECT_TRUE(others(tmp.path, {"provider.yaml"}).empty());
  EXPECT_EQ(test_support::read_file(target), "old");

  auto pending = PendingFile::create(target, {.mode = 0644});
  ASSERT_TRUE(pending) << pending.error().full();
  PendingFile moved = std::move(*pending);  // the copy travels in a record of its own
  ASSERT_TRUE(moved.write("first half, "));
  ASSERT_TRUE(moved.write("second half"));
  EXPECT_EQ(test_support::read_file(target), "old");
  auto placed = moved.place();
  ASSERT_TRUE(placed) << placed.error().full();
  EXPECT_EQ(test_support::read_file(target), "first half, second half");
  EXPECT_EQ(mode_of(target), 0644u);
  EXPECT_FALSE(moved.place());
  EXPECT_TRUE(others(tmp.path, {"provider.yaml"}).empty());
}

// Every failure names its step, leaves the target as it was and no temporary file.
TEST(OneHomeWriteFile, FailuresLeaveTheTargetAndNoTemporaryFile) {
  test_support::TempDir tmp("tvn-onehome");
  const fs::path dir = tmp.path;
  const fs::path folder = dir / "folder.yaml";
  fs::create_directories(folder / "inside");
  auto r = replace_file(folder, "x", WriteOptions{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to replace file \"" + folder.string() + "\"");
  EXPECT_TRUE(r.error().is(ErrorKind::WriteFailed));
  EXPECT_EQ(r.error().chain().size(), 2u);  // the system's text as the cause

  const fs::path missing = dir / "no-such-dir" / "zelto.yaml";
  auto m = replace_file(missing, "x", WriteOptions{});
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().message().starts_with("failed to create temporary file \"" + (dir / "no-such-dir").string() +
                                              "/zelto.tmp-"))
      << m.error().message();
  ASSERT_TRUE(replace_file(missing, "x", WriteOptions{.create_folders = true}));
  EXPECT_EQ(mode_of(missing.parent_path()), 0700u);

  const fs::path target = dir / "zelto.yaml";
  std::ofstream(target) << "old";
  auto refused = write_file_into_place(target, [](FileOutput& out) -> Status {
    TVN_TRY(out.write("half"));
    return fail(ErrorKind::TooLarge, "the archive grew past its limit");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "failed to write temporary file for \"" + target.string() + "\"");
  EXPECT_EQ(refused.error().root_cause(), "the archive grew past its limit");
  EXPECT_TRUE(refused.error().is(ErrorKind::TooLarge));
  EXPECT_EQ(test_support::read_file(target), "old");
  EXPECT_TRUE(others(dir, {"folder.yaml", "no-such-dir", "zelto.yaml"}).empty());
}

// A writer in a PID namespace of its own (a second program sharing the home from a container),
// under a process id that names no process here: the child unshares the namespace, whose first
// process sets the id the next fork takes and forks the writer. The writer opens its file, says
// "r" and its id, and on "g" writes and places it (exit 0, else 1), on "k" is killed mid-write.
class NamespaceWriter {
 public:
  NamespaceWriter(const fs::path& target, std::string content, pid_t id) {
    int ready[2], word[2];
    if (::pipe(ready) != 0 || ::pipe(word) != 0) return;
    pid_ = ::fork();
    if (pid_ != 0) {
      ::close(ready[1]);
      ::close(word[0]);
      ready_ = ready[0];
      word_ = word[1];
      return;
    }
    ::close(ready[0]);
    ::close(word[1]);
    auto refuse = [&](const char* what) {
      const std::string text = std::string("x") + what + ": " + std::strerror(errno);
      (void)!::write(ready[1], text.data(), text.size());
      ::_exit(3);
    };
    if (::unshare(CLONE_NEWPID) != 0) refuse("unshare(CLONE_NEWPID)");
    const pid_t init = ::fork();
    if (init != 0) ::_exit(init > 0 ? wait_exit(init) : 3);
    // The namespace's first process.
    if (std::FILE* last = std::fopen("/proc/sys/kernel/ns_last_pid", "w")) {
      const bool set = std::fprintf(last, "%d", id - 1) > 0;
      if (std::fclose(last) != 0 || !set) refuse("ns_last_pid");
    } else {
      refuse("ns_last_pid");
    }
    const pid_t writer = ::fork();
    if (writer != 0) ::_exit(writer > 0 ? wait_exit(writer) : 3);
    auto file = PendingFile::create(target, WriteOptions{});
    if (!file) refuse("create");
    const std::string said = "r" + std::to_string(::getpid());
    (void)!::write(ready[1], said.data(), said.size());
    char c = 0;
    if (::read(word[0], &c, 1) != 1) ::_exit(4);
    if (!file->write(content)) ::_exit(1);
    if (c == 'k') ::raise(SIGKILL);
    ::_exit(file->place() ? 0 : 1);
  }
  ~NamespaceWriter() {
    if (ready_ >= 0) ::close(ready_);
    if (word_ >= 0) ::close(word_);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The writer's word: "r" and its id in its namespace, "x" and what the kernel refused, or "" when
  // nothing came within the limit.
  std::string said() {
    pollfd p{ready_, POLLIN, 0};
    char buf[256];
    if (ready_ < 0 || ::poll(&p, 1, 30'000) != 1) return "";
    const ssize_t n = ::read(ready_, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }
  void tell(char c) { (void)!::write(word_, &c, 1); }
  // The writer's exit code (through the namespace's first process and the child), -1 past the limit.
  int finish() {
    reaped_ = true;
    return wait_exit(pid_);
  }

 private:
  // Exit code of a child, a killed one as 128 + the signal, waiting at most 30 s.
  static int wait_exit(pid_t pid) {
    int status = 0;
    for (int i = 0; i < 3000; ++i) {
      const pid_t got = ::waitpid(pid, &status, WNOHANG);
      if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      if (got < 0) return -1;
      ::usleep(10'000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  pid_t pid_ = -1;
  int ready_ = -1, word_ = -1;
  bool reaped_ = false;
};

// Two programs write one file from two PID namespaces while a third writes it here and sweeps:
// each writer's id names no process here, so only its lock tells that it still writes. Both
// renames succeed; a writer killed mid-write leaves a file that the next write removes.
TEST(GreenWriteFile, WritersInOtherPidNamespacesKeepTheirFiles) {
  test_support::TempDir tmp("tvn-green");
  const fs::path target = tmp.path / "zelto.yaml";
  ASSERT_TRUE(replace_file(target, "old", WriteOptions{}));
  const pid_t ids[] = {test_support::ended_process(), test_support::ended_process(), test_support::ended_process()};
  NamespaceWriter a(target, "from a", ids[0]), b(target, "from b", ids[1]), killed(target, "cut short", ids[2]);
  NamespaceWriter* writers[] = {&a, &b, &killed};
  for (int i = 0; i < 3; ++i) {
    const std::string said = writers[i]->said();
    if (said.starts_with("x")) GTEST_SKIP() << "the kernel refuses a writer its own PID namespace: " << said.substr(1);
    ASSERT_EQ(said, "r" + std::to_string(ids[i])) << "writer " << i;
    // The point of the test: nothing here runs under the id in the writer's temporary name.
    ASSERT_TRUE(::kill(ids[i], 0) != 0 && errno == ESRCH) << ids[i];
  }
  ASSERT_EQ(others(tmp.path, {"zelto.yaml"}).size(), 3u);

  killed.tell('k');
  EXPECT_EQ(killed.finish(), 128 + SIGKILL);
  ASSERT_TRUE(replace_file(target, "from here", WriteOptions{}));  // sweeps before it writes
  EXPECT_TRUE(remove_ended_temporaries(tmp.path).empty()) << "the live writers' files are not the sweep's";
  a.tell('g');
  EXPECT_EQ(a.finish(), 0) << "a's rename";
  b.tell('g');
  EXPECT_EQ(b.finish(), 0) << "b's rename";
  EXPECT_EQ(test_support::read_file(target), "from b");
  EXPECT_TRUE(others(tmp.path, {"zelto.yaml"}).empty());
}

// Every folder the writer makes is the user's alone, the ones between too, whatever the umask.
TEST(GreenWriteFile, FoldersMadeAreTheUsersAlone) {
  test_support::TempDir tmp("tvn-green");
  const mode_t was = ::umask(022);
  auto made = replace_file(tmp.path / "a" / "b" / "c" / "zelto.yaml", "x", WriteOptions{.create_folders = true});
  ::umask(was);
  ASSERT_TRUE(made) << made.error().full();
  for (const fs::path& folder : {tmp.path / "a", tmp.path / "a" / "b", tmp.path / "a" / "b" / "c"})
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
}

}  // namespace
}  // namespace tolvane::files
