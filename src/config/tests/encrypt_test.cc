#include "src/config/encrypt.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "libs/json/reader.h"
#include "libs/logging/capture.h"
#include "libs/runtime/runtime.h"
#include "libs/runtime/task.h"
#include "src/utils/dirs.h"

namespace tolvane::config::encrypt {
namespace {

namespace fs = std::filesystem;

class EncryptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tvn-encrypt-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
    home_ = root_ / utils::dirs::kAppHomeName;
    key_ = home_ / ".encryption_key";
  }
  void TearDown() override { fs::remove_all(root_); }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path root_, home_, key_;
};

TEST_F(EncryptTest, Base64IsStandardAndStrict) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  EXPECT_EQ(base64_encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(*base64_decode("Zm8="), "fo");
  EXPECT_EQ(*base64_decode("+/8="), "\xfb\xff");
  for (const char* bad : {"Zm8", "Zm 8=", "Zm-8", "Z===", "Zm=8", "Zh==", "Zm8=Zm8="}) EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST_F(EncryptTest, KeyIsCreatedOncePrivatelyAndReadBack) {
  EXPECT_FALSE(fs::exists(home_));
  auto key = load_or_create_key();
  ASSERT_TRUE(key) << key.error().full();
  EXPECT_EQ(key->size(), 32u);
  EXPECT_EQ(read(key_), *key);
  struct stat st {};
  ::stat(key_.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*load_or_create_key(), *key);
  // Only the key file: the temporary it was written to is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(home_), fs::directory_iterator()), 1);
}

// Many first uses at once, threads and processes alike, all end with the one key in the file.
TEST_F(EncryptTest, ConcurrentFirstUsesAgreeOnOneKey) {
  constexpr int kProcs = 4, kThreads = 8;
  fs::create_directories(home_);
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = ::fork();
    if (pid == 0) {
      auto k = load_or_create_key();
      std::ofstream(root_ / ("proc-" + std::to_string(p)), std::ios::binary) << (k ? *k : std::string("error"));
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  std::vector<std::string> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] { seen[t] = load_or_create_key().value_or("error"); });
  for (auto& t : threads) t.join();
  for (pid_t pid : kids) ::waitpid(pid, nullptr, 0);
  std::string key = read(key_);
  ASSERT_EQ(key.size(), 32u);
  for (const auto& s : seen) EXPECT_EQ(s, key);
  for (int p = 0; p < kProcs; ++p) EXPECT_EQ(read(root_ / ("proc-" + std::to_string(p))), key);
}

// Nothing can have been enciphered with a key of the wrong length: decryptions fail and leave it,
// the next encryption puts a new key in its place.
TEST_F(EncryptTest, WrongKeyLengthFailsDecryptionAndTheNextEncryptionReplacesIt) {
  fs::create_directories(home_);
  for (std::size_t len : {31u, 33u, 0u}) {
    std::string bad(len, 'k');
    std::ofstream(key_, std::ios::binary | std::ios::trunc) << bad;
    EXPECT_EQ(decrypt_data("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA").error().message(), "Invalid Length");
    EXPECT_EQ(read(key_), bad);
    auto cipher = encrypt_data("x");
    ASSERT_TRUE(cipher) << cipher.error().full();
    EXPECT_EQ(read(key_).size(), 32u);
    EXPECT_EQ(decrypt_data(*cipher).value_or("<failed>"), "x");
  }
}

// A link in the key's place, dangling or pointing at a key elsewhere, is never read: decryptions
// fail with that cause, the next encryption keeps the link aside and makes a key of its own, and
// what the link pointed to is left as it was.
using WholeKeyFile = EncryptTest;

TEST_F(WholeKeyFile, ALinkedKeyIsKeptAsideAndReplacedAtTheNextEncryption) {
  fs::create_directories(home_);
  const fs::path elsewhere = root_ / "elsewhere-key";
  std::ofstream(elsewhere, std::ios::binary) << std::string(32, 'e');
  for (const fs::path& target : {root_ / "gone", elsewhere}) {
    SCOPED_TRACE(target.string());
    for (const auto& e : fs::directory_iterator(home_)) fs::remove(e.path());
    fs::create_symlink(target, key_);
    logging::ScopedCapture capture;
    auto refused = decrypt_data("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Failed to read encryption key: \"" + key_.string() + "\" is a symbolic link");
    EXPECT_TRUE(fs::is_symlink(key_));

    auto cipher = encrypt_data("x");
    ASSERT_TRUE(cipher) << cipher.error().full();
    struct stat st {};
    ASSERT_EQ(::lstat(key_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read(key_).size(), 32u);
    EXPECT_NE(read(key_), std::string(32, 'e'));
    std::optional<fs::path> kept;
    for (const auto& e : fs::directory_iterator(home_))
      if (e.path().filename().string().starts_with(".encryption_key.bad-")) kept = e.path();
    ASSERT_TRUE(kept);
    EXPECT_EQ(fs::read_symlink(*kept), target);
    EXPECT_TRUE(capture->contains("the encryption key " + key_.string() + " was a symbolic link to " + target.string() +
                                  ", which is not used as a key; the link is kept in " + kept->string()));
    // Every later use works with the new key; the file the link named is untouched.
    auto again = encrypt_data("y");
    ASSERT_TRUE(again);
    EXPECT_EQ(decrypt_data(*cipher).value_or("<failed>"), "x");
    EXPECT_EQ(decrypt_data(*again).value_or("<failed>"), "y");
    EXPECT_EQ(read(elsewhere), std::string(32, 'e'));
  }
}

TEST_F(EncryptTest, CipherTextsAreFreshAndAuthenticated) {
  auto one = encrypt_data("\"secret\"");
  auto two = encrypt_data("\"secret\"");
  ASSERT_TRUE(one && two);
  EXPECT_NE(*one, *two);
  EXPECT_EQ(base64_decode(*one)->size(), 12u + 8u + 16u);
  EXPECT_EQ(*decrypt_data(*one), "\"secret\"");
  EXPECT_EQ(*decrypt_data(*two), "\"secret\"");

  std::string raw = *base64_decode(*one);
  raw[14] ^= 1;
  EXPECT_EQ(decrypt_data(base64_encode(raw)).error().message(), "Decryption failed: aead::Error");
  EXPECT_EQ(decrypt_data(base64_encode(std::string(11, 'n'))).error().message(), "Invalid encrypted data");
  EXPECT_EQ(decrypt_data(base64_encode(std::string(20, 'n'))).error().message(), "Decryption failed: aead::Error");
  EXPECT_FALSE(decrypt_data("not base64!"));

  // A new key makes old cipher texts undecipherable.
  fs::remove(key_);
  EXPECT_EQ(decrypt_data(*one).error().message(), "Decryption failed: aead::Error");
}

TEST_F(EncryptTest, HooksEncipherOnlyInsideTheScope) {
  json::Writer plain;
  plain.begin_array();
  ASSERT_TRUE(serialize_encrypted_json(std::string("pa\"ss\\"), plain));
  ASSERT_TRUE(serialize_encrypted_json(std::nullopt, plain));
  plain.end_array();
  EXPECT_EQ(plain.text(), R"(["pa\"ss\\",null])");
  EXPECT_FALSE(fs::exists(key_));  // outside the scope the key is never needed

  std::string stored;
  with_encryption_scope([&] {
    EXPECT_TRUE(encryption_active());
    json::Writer w;
    w.begin_array();
    EXPECT_TRUE(serialize_encrypted_json(std::string("pa\"ss\\"), w));
    EXPECT_TRUE(serialize_encrypted_json(std::nullopt, w));
    w.end_array();
    stored = w.take();
  });
  EXPECT_FALSE(encryption_active());
  auto tree = json::parse_strict(stored);
  ASSERT_TRUE(tree);
  const auto& items = tree->items();
  EXPECT_EQ(*decrypt_data(items[0].as_string()), R"("pa\"ss\\")");
  EXPECT_EQ(*decrypt_data(items[1].as_string()), "null");  // absent values are enciphered too

  with_encryption_scope([&] {
    EXPECT_EQ(*deserialize_encrypted_json(items[0]), "pa\"ss\\");
    EXPECT_EQ(*deserialize_encrypted_json(items[1]), std::nullopt);
    EXPECT_EQ(*deserialize_encrypted_json(json::Value::string("")), std::nullopt);
    EXPECT_EQ(*deserialize_encrypted_json(json::Value::null()), std::nullopt);
    EXPECT_EQ(deserialize_encrypted_json(json::Value::string("plain text!!")).error().message(), "Invalid symbol 32, offset 5.");
    EXPECT_EQ(deserialize_encrypted_json(json::Value::number(std::uint64_t{5})).error().message(),
              "invalid type: integer `5`, expected a string");
    auto five = *encrypt_data("5");
    EXPECT_EQ(deserialize_encrypted_json(json::Value::string(five)).error().message(),
              "invalid type: integer `5`, expected a string at line 1 column 1");
    auto trailing = *encrypt_data("\"a\" x");
    EXPECT_EQ(deserialize_encrypted_json(json::Value::string(trailing)).error().message(),
              "trailing characters at line 1 column 5");
  });
  // Outside the scope a stored cipher text is just text.
  EXPECT_EQ(*deserialize_encrypted_json(items[0]), items[0].as_string());
  EXPECT_EQ(*deserialize_encrypted_json(json::Value::string("")), "");
}

// The flag belongs to the task that set it: another task running meanwhile never sees it.
TEST_F(EncryptTest, ScopeIsTaskLocal) {
  auto rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(2));
  auto r = runtime::block_on(*rt, []() -> runtime::Task<std::pair<bool, bool>> {
    bool inside = false, other = true;
    std::atomic<bool> go{false};
    std::atomic<bool> read{false};
    // The flags are parameters: a capturing closure would die when spawn returns, before the peer runs.
    auto peer = runtime::spawn([](std::atomic<bool>& go, std::atomic<bool>& read) -> runtime::Task<bool> {
      while (!go) discard(co_await runtime::spawn_blocking([] { return 0; }), "an empty step has nothing to fail");
      const bool active = encryption_active();
      read = true;
      co_return active;
    }(go, read));
    with_encryption_scope([&] {
      inside = encryption_active();
      go = true;
      // The scope is held until the peer, on another worker, has looked (bounded: a peer that never
      // runs fails the test below instead of hanging it).
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!read && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    });
    EXPECT_TRUE(read.load()) << "the peer looked while the scope was held";
    auto o = co_await peer.join();
    other = o.value_or(true);
    co_return std::pair{inside, other};
  }());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->first);
  EXPECT_FALSE(r->second);
}

}  // namespace
}  // namespace tolvane::config::encrypt
