#include "libs/files/read-file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "libs/test-support/temp-dir.h"

namespace tolvane::files {
namespace {

namespace fs = std::filesystem;

TEST(ReadWholeFile, BytesOrTheSystemsText) {
  test_support::TempDir tmp("tvn-read");
  const fs::path& dir = tmp.path;
  std::string big(200000, 'x');
  big[0] = '\0';  // bytes, not text: a NUL and more than one read's worth
  std::ofstream(dir / "big", std::ios::binary) << big;
  std::ofstream(dir / "empty");
  struct Row {
    fs::path path;
    std::optional<std::string> bytes;
    std::string error;
  } rows[] = {
      {dir / "big", big, ""},
      {dir / "empty", std::string(), ""},
      {dir / "missing", std::nullopt, "No such file or directory"},
      {dir, std::nullopt, "\"" + dir.string() + "\" is not a regular file (a folder)"},
  };
  for (const auto& r : rows) {
    auto got = read_whole_file(r.path, kConfigFileRule);
    if (r.bytes) {
      ASSERT_TRUE(got) << r.path;
      EXPECT_EQ(*got, *r.bytes) << r.path;
    } else {
      ASSERT_FALSE(got) << r.path;
      EXPECT_EQ(got.error().full(), r.error) << r.path;
    }
  }
}

// What a path may name instead of a file: each is refused at once with its kind and the path, so
// no read waits on a FIFO, runs on without end or fills memory.
TEST(ReviewFifo, OnlyRegularFilesWithinTheLimitAreRead) {
  test_support::TempDir tmp("tvn-review-read");
  const fs::path& dir = tmp.path;
  std::ofstream(dir / "plain.yaml") << "mode: rule\n";
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "plain.yaml", dir / "link.yaml");
  // Sparse: one byte past each limit costs no disk.
  for (auto [name, size] : {std::pair{"huge.yaml", kConfigFileRule.max_bytes + 1},
                            std::pair{"page-size.txt", kPageFileRule.max_bytes},
                            std::pair{"page-huge.txt", kPageFileRule.max_bytes + 1}}) {
    std::ofstream(dir / name);
    fs::resize_file(dir / name, size);
  }
  const ReadRule no_links{kConfigFileRule.max_bytes, false};
  auto quoted = [](const fs::path& p) { return "\"" + p.string() + "\""; };
  struct Row {
    fs::path path;
    ReadRule rule;
    ErrorKind kind;     // Other when the read succeeds
    std::string error;  // the whole error text
  } rows[] = {
      {dir / "plain.yaml", kConfigFileRule, ErrorKind::Other, ""},
      {dir / "link.yaml", kConfigFileRule, ErrorKind::Other, ""},  // followed where the caller allows it
      {dir / "page-size.txt", kPageFileRule, ErrorKind::Other, ""},
      {dir / "fifo", kConfigFileRule, ErrorKind::NotRegularFile, quoted(dir / "fifo") + " is not a regular file (a FIFO)"},
      {"/dev/zero", kPageFileRule, ErrorKind::NotRegularFile, "\"/dev/zero\" is not a regular file (a character device)"},
      {dir, kConfigFileRule, ErrorKind::NotRegularFile, quoted(dir) + " is not a regular file (a folder)"},
      {dir / "link.yaml", no_links, ErrorKind::SymbolicLink, quoted(dir / "link.yaml") + " is a symbolic link"},
      {dir / "huge.yaml", kConfigFileRule, ErrorKind::TooLarge, quoted(dir / "huge.yaml") + " is larger than 64 MiB"},
      {dir / "page-huge.txt", kPageFileRule, ErrorKind::TooLarge, quoted(dir / "page-huge.txt") + " is larger than 16 MiB"},
      {dir / "missing", kConfigFileRule, ErrorKind::NotFound, "No such file or directory"},
      {dir / "plain.yaml" / "below", kConfigFileRule, ErrorKind::NotFound, "Not a directory"},
  };
  for (const auto& r : rows) {
    auto got = read_whole_file(r.path, r.rule);
    if (r.kind == ErrorKind::Other) {
      ASSERT_TRUE(got) << r.path << ": " << got.error().full();
      if (r.path.filename() != "page-size.txt") EXPECT_EQ(*got, "mode: rule\n") << r.path;
      else EXPECT_EQ(got->size(), kPageFileRule.max_bytes);
      continue;
    }
    ASSERT_FALSE(got) << r.path;
    EXPECT_EQ(error_kind_name(got.error().kind()), error_kind_name(r.kind)) << r.path;
    EXPECT_EQ(got.error().full(), r.error) << r.path;
  }

  // A FIFO with a writer waiting is refused as well, and the writer is not fed.
  int writer = ::open((dir / "fifo").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "abc", 3), 3);
  EXPECT_TRUE(read_whole_file(dir / "fifo", kConfigFileRule).error().is(ErrorKind::NotRegularFile));
  char back[3];
  EXPECT_EQ(::read(writer, back, 3), 3);  // the bytes are still in the pipe
  ::close(writer);
}

}  // namespace
}  // namespace tolvane::files
