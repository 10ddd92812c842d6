// Who may open a pipe: the Windows security-descriptor text of a pipe server in Unix terms.
//
// The client hands the core the descriptor it wants on its controller pipe ("LISTEN_NAMEDPIPE_SDDL").
// On Linux a user's SID is "S-1-22-1-" and the uid; LocalSystem ("SY") and the Administrators ("BA")
// are root. Only allow entries grant access; a trustee that has no Unix meaning is refused rather than
// guessed, so a descriptor never opens a socket wider than it says.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"

namespace tolvane::platform::pipe {

// "S-1-22-1-<uid>".
[[nodiscard]] std::string user_sid(uid_t uid);
[[nodiscard]] std::string current_user_sid();

// The uid a SID text stands for: "S-1-22-1-<uid>"; "SY", "S-1-5-18", "BA" and "S-1-5-32-544" are root.
[[nodiscard]] std::optional<uid_t> uid_of_sid(std::string_view sid);

// The uids granted by the allow entries of a descriptor such as
// "D:P(A;;GA;;;S-1-22-1-1000)(A;;GA;;;SY)(A;;GA;;;BA)", sorted and without repeats.
[[nodiscard]] Result<std::vector<uid_t>> sddl_allowed_uids(std::string_view sddl);

}  // namespace tolvane::platform::pipe
