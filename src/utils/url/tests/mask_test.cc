#include "src/utils/url/mask.h"

#include <gtest/gtest.h>

namespace tolvane::utils::help {
namespace {

TEST(MaskUrl, Table) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {"https://sub.example.com/api/v1/client/abcdefghij0123456789?token=secret&flag",
       "https://sub.example.com/api/v1/client/***?token=***&flag"},
      {"https://h/1234567890123456/12345678901234567", "https://h/1234567890123456/***"},
      {"https://h/path?", "https://h/path?"},
      {"https://user:pass@host.example/x", "https://***@host.example/x"},
      {"https://host.example", "https://host.example"},
      {"not a url", "not a url"},
      // A pasted address without its scheme is masked all the same.
      {"sub.example.com/api/abcdefghijklmnopqrstu?token=x", "sub.example.com/api/***?token=***"},
      {"user:pass@host/x", "***@host/x"},
      {"https://h/a#frag?x=1", "https://h/a#frag?x=***"},
      {"https://h/?a=1&b=2=3&c", "https://h/?a=***&b=***&c"},
  };
  for (const auto& r : rows) EXPECT_EQ(mask_url(r.in), r.out) << r.in;
}

TEST(MaskUrl, InText) {
  EXPECT_EQ(mask_urls_in_text("failed (https://h/abcdefghijklmnopqrstu?token=x) twice"),
            "failed (https://h/***?token=***) twice");
  EXPECT_EQ(mask_urls_in_text("no url here"), "no url here");
  EXPECT_EQ(mask_urls_in_text("a http://h/?k=v\xE3\x80\x80" "b 'https://x/?t=1'"),
            "a http://h/?k=***\xE3\x80\x80" "b 'https://x/?t=***'");
}

TEST(UrlFileName, Table) {
  EXPECT_EQ(url_file_name("https://h/dir/my%20sub.yaml?token=1"), "my sub.yaml");
  EXPECT_EQ(url_file_name("https://h/dir/"), "");
  EXPECT_EQ(url_file_name("https://h/%E4%B8%AD"), "\xE4\xB8\xAD");
  EXPECT_EQ(url_file_name("https://h/%FF"), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tolvane::utils::help
