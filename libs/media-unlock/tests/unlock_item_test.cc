/*
 * Pins the exact JSON text of check records, alone and in lists, because the front end reads them
 * in that form only.
 */
#include "libs/media-unlock/unlock-item.h"

#include <gtest/gtest.h>

namespace tolvane::media_unlock {
namespace {

TEST(UnlockItemRecord, GoldenJson) {
  struct Row {
    const char* name;
    std::vector<UnlockItem> items;
    const char* json;
  };
  // The rows cover an empty list, null for both optional fields, and two records whose order,
  // escaped quotes and unescaped UTF-8 bytes must survive.
  const Row rows[] = {
      {"empty list", {}, "[]"},
      {"absent region and time are null",
       {{"Netflix", "No", std::nullopt, std::nullopt}},
       R"([{"name":"Netflix","status":"No","region":null,"check_time":null}])"},
      {"every field, list order kept, texts escaped",
       {{"YouTube Premium", "Yes", "\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5JP", "2026-01-01 08:00:00"},
        {"Say \"hi\"", "Failed", std::nullopt, "t"}},
       "[{\"name\":\"YouTube Premium\",\"status\":\"Yes\",\"region\":\"\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5JP\","
       "\"check_time\":\"2026-01-01 08:00:00\"},"
       R"({"name":"Say \"hi\"","status":"Failed","region":null,"check_time":"t"}])"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(unlock_items_json(row.items), row.json);
  }
  // Here only the time is absent, which shows that each optional field becomes null on its own.
  EXPECT_EQ((UnlockItem{"Claude", "Yes", "US", std::nullopt}).to_json(),
            R"({"name":"Claude","status":"Yes","region":"US","check_time":null})");
}

}  // namespace
}  // namespace tolvane::media_unlock
