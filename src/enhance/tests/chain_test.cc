/*
 * Tests how a profile item's type and file become a chain item, or nothing when they cannot. Each
 * test works in its own temporary folder, read through `DiskChainItemFiles`. The table covers
 * which items load and as what, the next test counts reads for files that do not exist, and the
 * last runs the load as a task on a runtime.
 */
#include "libs/runtime/task.h"
#include "src/enhance/chain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "libs/runtime/runtime.h"
#include "libs/yaml/emitter.h"

namespace tolvane::enhance {
namespace {

namespace fs = std::filesystem;

class ChainItems : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's
    // folder; the removal below clears what an aborted run may have left.
    dir = fs::temp_directory_path() / ("chain-items-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  void write(const std::string& name, std::string_view bytes) {
    // Binary mode keeps the bytes as given, and the temporary stream closes at the end of the
    // statement, so the file is complete before a load reads it.
    std::ofstream(dir / name, std::ios::binary) << bytes;
  }
  static config::PrfItem item(std::optional<std::string> uid, std::optional<std::string> type,
                              std::optional<std::string> file) {
    config::PrfItem p;
    p.uid = std::move(uid);
    p.type = std::move(type);
    p.file = std::move(file);
    return p;
  }
  fs::path dir;
};

// Counts reads, so that a test can see that a missing file is never read.
class CountingFiles : public DiskChainItemFiles {
 public:
  using DiskChainItemFiles::DiskChainItemFiles;
  Result<yaml::Mapping> read_mapping(const fs::path& p) override {
    ++reads;
    return DiskChainItemFiles::read_mapping(p);
  }
  Result<config::SeqMap> read_seq_map(const fs::path& p) override {
    ++reads;
    return DiskChainItemFiles::read_seq_map(p);
  }
  Result<std::string> read_script(const fs::path& p) override {
    ++reads;
    return DiskChainItemFiles::read_script(p);
  }
  std::atomic<int> reads{0};
};

TEST_F(ChainItems, WhatLoadsAndWhatGivesNothing) {
  write("m.yaml", "Mode: rule\ndns: {enable: true}\n");
  write("list.yaml", "- a\n- b\n");
  write("broken.yaml", "a: [1\n");
  write("s.js", "function main(c){return c}");
  // 0xFF and 0xFE occur in no valid UTF-8 text, so this script must be refused.
  write("bad.js", "\xff\xfe main");
  write("r.yaml", "prepend: [MATCH]\nappend: []\ndelete: [x]\n");
  write("remote.yaml", "mode: rule\n");
  CountingFiles files(dir);
  // An empty `kind` means the load must give nothing. The outside row's path leads back to the
  // existing m.yaml, so its refusal comes from the form of the path and not from a missing file.
  struct Row {
    const char* what;
    config::PrfItem item;
    std::optional<std::size_t> kind;  // variant index when something loads
    std::string uid;
  } rows[] = {
      {"merge", item("m1", "merge", "m.yaml"), 0, "m1"},
      {"capital Merge", item("m1", "Merge", "m.yaml"), {}, ""},
      {"merge holding a list", item("m2", "merge", "list.yaml"), {}, ""},
      {"merge with a syntax error", item("m3", "merge", "broken.yaml"), {}, ""},
      {"script", item("s1", "script", "s.js"), 1, "s1"},
      {"script not UTF-8", item("s2", "script", "bad.js"), {}, ""},
      {"rules without uid", item(std::nullopt, "rules", "r.yaml"), 2, ""},
      {"proxies", item("p", "proxies", "r.yaml"), 3, "p"},
      {"groups", item("g", "groups", "r.yaml"), 4, "g"},
      {"rules file that is no list edit", item("r", "rules", "list.yaml"), {}, ""},
      {"remote", item("x", "remote", "remote.yaml"), {}, ""},
      {"no type", item("x", std::nullopt, "m.yaml"), {}, ""},
      {"no file", item("x", "merge", std::nullopt), {}, ""},
      {"file outside the folder", item("x", "merge", "../" + dir.filename().string() + "/m.yaml"), {}, ""},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto got = load_chain_item_blocking(row.item, files);
    ASSERT_EQ(got.has_value(), row.kind.has_value());
    if (!got) continue;
    // Indexes follow the order of the alternatives in the item's data: 0 merge, 1 script, 2 rules,
    // 3 proxies, 4 groups. Reordering them breaks these rows.
    EXPECT_EQ(got->data.index(), *row.kind);
    EXPECT_EQ(got->uid, row.uid);
  }
  // Key spelling and order survive the load: `Mode` is not lowercased.
  auto merge = load_chain_item_blocking(item("m1", "merge", "m.yaml"), files);
  EXPECT_EQ(yaml::to_string(yaml::Value(std::get<ChainMerge>(merge->data).mapping)),
            "Mode: rule\ndns:\n  enable: true\n");
  auto rules = load_chain_item_blocking(item("r", "rules", "r.yaml"), files);
  EXPECT_EQ(std::get<ChainRules>(rules->data).seq.delete_, std::vector<std::string>{"x"});
  auto script = load_chain_item_blocking(item("s1", "script", "s.js"), files);
  EXPECT_EQ(std::get<ChainScript>(script->data).text, "function main(c){return c}");
}

TEST_F(ChainItems, DeletedFileIsNeverRead) {
  CountingFiles files(dir);
  for (const char* type : {"merge", "script", "rules"}) {
    EXPECT_FALSE(load_chain_item_blocking(item("x", type, "gone.yaml"), files).has_value());
  }
  // Zero shows that the file's absence is noticed before any of the three read functions is
  // called.
  EXPECT_EQ(files.reads.load(), 0);
}

TEST_F(ChainItems, LoadsOnTheBlockingPool) {
  write("m.yaml", "mode: rule\n");
  auto rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(2));
  auto files = std::make_shared<DiskChainItemFiles>(dir);
  auto got = runtime::block_on(*rt, load_chain_item(item("m", "merge", "m.yaml"), files));
  ASSERT_TRUE(got.has_value());
  // The outer value tells whether the task ran, the inner one whether an item was loaded. A
  // missing file leaves only the inner one empty.
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->uid, "m");
  auto none = runtime::block_on(*rt, load_chain_item(item("m", "merge", "none.yaml"), files));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  rt->shutdown();
}

}  // namespace
}  // namespace tolvane::enhance
