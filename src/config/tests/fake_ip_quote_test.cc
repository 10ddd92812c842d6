/*
 * Runs quote_fake_ip_filters over small YAML texts and compares the whole output, so a change to
 * any other line fails too. Patterns in the block list under `fake-ip-filter:` have to come out in
 * single quotes, while the rest of the text keeps its form apart from line breaks.
 */
#include "src/config/fake-ip-quote.h"

#include <gtest/gtest.h>

namespace tolvane::config::yaml_emitter {
namespace {

// The quotes matter because YAML reads a plain item that starts with `*` as an alias and not as
// text.
TEST(QuoteFakeIpFilters, Cases) {
  struct Case {
    const char* name;
    const char* in;
    // Inside single quotes an apostrophe is written twice, so `it's*` is expected as `'it''s*'`.
    const char* out;
  } cases[] = {
      {"patterns quoted, apostrophe doubled, others kept",
       "dns:\n  fake-ip-filter:\n    - '*.done'\n    - \"+.dq\"\n    - localhost\n    - *.lan\n    - +.local\n"
       "    - .home\n    - a*b\n    - it's*\n    -\n  next: 1\n",
       "dns:\n  fake-ip-filter:\n    - '*.done'\n    - \"+.dq\"\n    - localhost\n    - '*.lan'\n    - '+.local'\n"
       "    - '.home'\n    - 'a*b'\n    - 'it''s*'\n    -\n  next: 1\n"},
      {"items at the key's own indentation", "fake-ip-filter:\n- *.lan\n- x\nother:\n- *.y\n",
       "fake-ip-filter:\n- '*.lan'\n- x\nother:\n- *.y\n"},
      {"other keys untouched", "filter:\n  - *.lan\nfake-ip-filter: [*.x]\n", "filter:\n  - *.lan\nfake-ip-filter: [*.x]\n"},
      {"an empty line ends the list", "fake-ip-filter:\n  - *.a\n\n  - *.b\n", "fake-ip-filter:\n  - '*.a'\n\n  - *.b\n"},
      {"CRLF becomes LF with a final break", "fake-ip-filter:\r\n  - +.a\r\n  - b", "fake-ip-filter:\n  - '+.a'\n  - b\n"},
      {"deeper non-item lines keep the list open", "  fake-ip-filter:\n      # note\n    - *.a\n",
       "  fake-ip-filter:\n      # note\n    - '*.a'\n"},
      {"less indented hyphen lines stay unchanged but keep it open", "  fake-ip-filter:\n  - *.a\n- *.b\n  - *.c\n",
       "  fake-ip-filter:\n  - '*.a'\n- *.b\n  - '*.c'\n"},
      {"key with trailing space does not open", "fake-ip-filter: \n  - *.a\n", "fake-ip-filter: \n  - *.a\n"},
      {"empty input", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_fake_ip_filters(c.in), c.out) << c.name;
}

}  // namespace
}  // namespace tolvane::config::yaml_emitter
