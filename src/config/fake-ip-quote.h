// Single quotes for the fake-IP filter patterns of YAML text shown to the user or saved as a DNS file.
//
// Patterns such as "*.lan", "+.local" or ".home" are valid plain YAML for some readers and not for
// others (an asterisk starts an alias, a leading dot or plus reads oddly), so the items of every
// block list under a `fake-ip-filter:` key that begin with a dot or a plus, or hold an asterisk, are
// written single-quoted. It works on the text line by line and touches nothing else.
#pragma once

#include <string>
#include <string_view>

namespace tolvane::config::yaml_emitter {

[[nodiscard]] std::string quote_fake_ip_filters(std::string_view text);

}  // namespace tolvane::config::yaml_emitter
