// What the program's libcurl clients share about one easy handle: options set with the first refusal
// kept, request header lists, and the reading of a response head that curl hands over line by line.
//
// curl reports every response it reads, interim ones included (1xx, and each redirect it follows),
// as one block of header lines; the block that is not followed by another is the answer. Knowing
// when that block has ended tells a request that got no answer from one whose body failed.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/base/error.h"

namespace tolvane::utils::network {

// Sets options on a handle and keeps the first refusal: a refused option (a value curl will not
// take, such as an over-long text) fails the request instead of sending it without that setting.
class OptionSetter {
 public:
  explicit OptionSetter(CURL* easy) : easy_(easy) {}
  template <class V>
  void set(CURLoption option, V value, std::string_view name) {
    if (failed_) return;
    if (CURLcode rc = curl_easy_setopt(easy_, option, value); rc != CURLE_OK)
      failed_ = Error("failed to set " + std::string(name) + " on the HTTP client: " + curl_easy_strerror(rc));
  }
  [[nodiscard]] Status status() && {
    if (failed_) return std::unexpected(std::move(*failed_));
    return {};
  }

 private:
  CURL* easy_;
  std::optional<Error> failed_;
};

#define TVN_SET_OPTION(setter, option, value) (setter).set(option, value, #option)

// libcurl's process-wide set-up, done once before the first handle is made.
void init_curl_once();

[[nodiscard]] Status append_header(curl_slist*& list, const std::string& line);

[[nodiscard]] bool is_redirect(long status);

// The head of the answer, read from curl's header lines. Header names are kept as received.
struct ResponseHead {
  std::vector<std::pair<std::string, std::string>> headers;
  // The block being read: its status and whether it names a redirect target.
  long block_status = 0;
  bool block_has_location = false;
  // The final response's headers are complete: a failure from here on is one of reading the body.
  bool headers_done = false;

  // One line as curl's header callback gives it; `following` says whether curl follows redirects,
  // so that a redirect block is an interim one.
  void read_line(std::string_view line, bool following);
};

}  // namespace tolvane::utils::network
