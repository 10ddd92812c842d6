#include "libs/files/write-file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

}  // namespace
}  // namespace tolvane::files
