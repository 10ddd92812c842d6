/*
 * Tests the instance record, the small JSON file that holds a port and a token, from token
 * generation through parsing to the file on disk. The text tests work on strings alone; the
 * fixture tests write and read real files in a temporary folder. Together they pin down that a
 * write replaces the old record whole and leaves it at mode 0600, and that a read refuses a link,
 * a wider mode or a foreign owner.
 */
#include "src/utils/instance/instance-record.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "libs/test-support/temp-dir.h"

namespace tolvane::utils::instance {
namespace {

namespace fs = std::filesystem;

class InstanceRecordTest : public ::testing::Test {
 protected:
  // The temporary stream is closed at the end of its statement, so the content is complete before
  // the mode is set. Setting the mode explicitly also makes it independent of the umask.
  void put(const fs::path& p, const std::string& text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, perms);
  }
  // Directory order is unspecified, so an exact comparison of the result suits only a folder with
  // one entry.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    return out;
  }
  test_support::TempDir tmp_{"tvn-record"};
  const fs::path dir_ = tmp_.path;
  const fs::path path_ = dir_ / kInstanceRecordName;
};

TEST(InstanceToken, SixtyFourLowerHexDigitsAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto token = generate_instance_token();
    ASSERT_TRUE(token);
    EXPECT_EQ(token->size(), 64u);
    EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(*token);
  }
  // A set drops duplicates, so eight entries mean that no token came twice.
  EXPECT_EQ(seen.size(), 8u);
}

TEST(InstanceRecordText, ReadForms) {
  EXPECT_EQ(encode_instance_record({8080, "ab"}), R"({"port":8080,"token":"ab"})");
  struct Case {
    const char* text;
    std::optional<InstanceRecord> record;
  };
  // Both an object and a [port, token] array are accepted, unknown object keys are skipped, and
  // port 0 parses. Refused are ports outside 0..65535 or written as 1.0, missing or repeated
  // fields, arrays of the wrong length and text after the value.
  const Case cases[] = {
      {R"({"port":8080,"token":"ab"})", InstanceRecord{8080, "ab"}},
      {R"( {"token":"ab","extra":[1,{"x":2}],"port":0} )", InstanceRecord{0, "ab"}},
      {R"([65535,"t"])", InstanceRecord{65535, "t"}},
      {R"({"port":70000,"token":"ab"})", std::nullopt},
      {R"({"port":-1,"token":"ab"})", std::nullopt},
      {R"({"port":1.0,"token":"ab"})", std::nullopt},
      {R"({"port":1})", std::nullopt},
      {R"({"token":"ab"})", std::nullopt},
      {R"({"port":1,"port":2,"token":"ab"})", std::nullopt},
      {R"({"port":1,"token":5})", std::nullopt},
      {R"([1])", std::nullopt},
      {R"([1,"a",2])", std::nullopt},
      {R"({"port":1,"token":"a"} x)", std::nullopt},
      {R"("text")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_instance_record(c.text);
    if (c.record) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().full();
      EXPECT_EQ(*r, *c.record) << c.text;
    } else {
      EXPECT_FALSE(r) << c.text;
    }
  }
  // The error points at the closing brace, the tenth character of the text.
  EXPECT_EQ(parse_instance_record(R"({"port":1})").error().full(), "missing field `token` at line 1 column 10");
}

TEST_F(InstanceRecordTest, WriteReadsBackPrivateAndLeavesNoTemporaryFile) {
  ASSERT_TRUE(write_instance_record(path_, {1234, std::string(64, 'f')}));
  // The second write goes over an existing record, so the checks below cover replacement as well
  // as creation.
  ASSERT_TRUE(write_instance_record(path_, {4321, std::string(64, 'e')}));
  auto r = read_instance_record(path_);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(*r, (InstanceRecord{4321, std::string(64, 'e')}));
  EXPECT_EQ(names(), std::vector<std::string>{std::string(kInstanceRecordName)});
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask 07777 takes in the set-id and sticky bits, so none of those may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The parent is created on the way.
  auto nested = dir_ / "a" / "b" / kInstanceRecordName;
  EXPECT_TRUE(write_instance_record(nested, {1, "t"}));
  EXPECT_EQ(read_instance_record(nested)->port, 1);
  // A bare file name has an empty parent path, which is refused before anything is written to the
  // working directory.
  EXPECT_EQ(write_instance_record(kInstanceRecordName, {1, "t"}).error().full(), "singleton record has no parent");
}

TEST_F(InstanceRecordTest, UmaskDoesNotWidenOrNarrowTheRecord) {
  // This umask would turn a requested 0600 into 0400. It is process-wide, so it is put back before
  // the first assertion, which could leave the test early.
  auto old = ::umask(0277);
  auto written = write_instance_record(path_, {1, "t"});
  ::umask(old);
  ASSERT_TRUE(written) << written.error().full();
  EXPECT_TRUE(read_instance_record(path_));
}

TEST_F(InstanceRecordTest, FailedRenameLeavesNoTemporaryFile) {
  fs::create_directories(path_ / "occupied");  // a non-empty folder cannot be replaced by a file
  auto r = write_instance_record(path_, {1, "t"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to replace singleton record");
  for (const auto& name : names()) EXPECT_FALSE(name.starts_with("singleton-instance.tmp-")) << name;
  EXPECT_TRUE(fs::is_directory(path_ / "occupied"));
}

TEST_F(InstanceRecordTest, UnreadableRecords) {
  auto missing = read_instance_record(path_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to open private current-user file");

  // The target is a valid private record, so the link alone can cause the refusal.
  put(dir_ / "target.json", R"({"port":1,"token":"t"})");
  fs::create_symlink(dir_ / "target.json", path_);
  EXPECT_EQ(read_instance_record(path_).error().full(), "current-user file is not an ordinary file");
  fs::remove(path_);

  // Group read is the one difference from an acceptable record.
  put(path_, R"({"port":1,"token":"t"})", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(read_instance_record(path_).error().full(), "current-user file DACL grants access to another SID");
  fs::remove(path_);

  put(path_, R"({"port":1,"token":"t"})");
  // Only root can give a file away, so other users skip this check and the test carries on.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
    EXPECT_EQ(read_instance_record(path_).error().full(), "current-user file owner or DACL is invalid");
  }
  fs::remove(path_);

  put(path_, R"({"port":1})");
  EXPECT_FALSE(read_instance_record(path_));
}

}  // namespace
}  // namespace tolvane::utils::instance
