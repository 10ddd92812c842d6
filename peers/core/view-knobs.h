// Knobs that shape what the stand-in core shows the client's pages: how many synthetic connections
// it keeps and how many of them it replaces each second, the mode it reports, the providers whose
// update fails, and delay answers chosen by a proxy's name. They are read once at start.
//
//   TOLVANE_CORE_CONNECTIONS       synthetic connections, 0 to 10000 (default 3)
//   TOLVANE_CORE_CONNECTION_CHURN  percent of the synthetic connections replaced each second by new
//                                  ones, 0 to 100 (default 0)
//   TOLVANE_CORE_MODE              the mode "/configs" reports at start, whatever the file says (any
//                                  text, so a client's answer to an unknown mode can be tested)
//   TOLVANE_CORE_FAIL_PROVIDER     comma-separated provider names whose update (PUT) fails
//   TOLVANE_CORE_PROVIDER_USAGE    comma-separated "NAME:UPLOAD:DOWNLOAD:TOTAL:EXPIRE" (bytes, and
//                                  seconds since the epoch): the subscription usage that proxy
//                                  provider reports, as a core reads it from its download's headers
//
// Delay answers by name: a proxy whose name holds "~N" (N digits) answers N ms, "~timeout" never
// answers, "~error" answers the core's delay-test error; other names keep the hash model.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "libs/base/error.h"

namespace tolvane::peers::core {

// A proxy provider's subscription usage, as the core reports it.
struct ProviderUsage {
  std::int64_t upload = 0;
  std::int64_t download = 0;
  std::int64_t total = 0;
  std::int64_t expire = 0;
};

struct ViewKnobs {
  std::uint32_t connections = 3;
  std::uint32_t churn_percent = 0;
  std::optional<std::string> mode;
  std::set<std::string> failing_providers;
  std::map<std::string, ProviderUsage, std::less<>> provider_usage;
};

[[nodiscard]] Result<ViewKnobs> read_view_knobs();

enum class NamedDelay {
  None,     // the name chooses nothing: the hash model answers
  Value,    // "~N": N milliseconds
  Timeout,  // "~timeout": no answer
  Error,    // "~error": the test fails
};

struct NamedDelayAnswer {
  NamedDelay kind = NamedDelay::None;
  std::uint32_t ms = 0;
};

[[nodiscard]] NamedDelayAnswer named_delay(std::string_view name);

// The core's answer to a delay test that failed.
inline constexpr std::string_view kDelayTestError = "An error occurred in the delay test";

}  // namespace tolvane::peers::core
