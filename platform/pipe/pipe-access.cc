/*
 * Turns uids into SID text and back, and reads from a security descriptor the uids it lets in.
 * sddl_allowed_uids walks the bracketed entries one after another, splits each at its semicolons
 * and resolves the trustee of an allow entry through uid_of_sid. An entry with the wrong number of
 * fields, or an allowed trustee that cannot be resolved, fails the whole descriptor.
 */
#include "platform/pipe/pipe-access.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace tolvane::platform::pipe {

std::string user_sid(uid_t uid) { return fmt::format("S-1-22-1-{}", uid); }

std::string current_user_sid() { return user_sid(::geteuid()); }

std::optional<uid_t> uid_of_sid(std::string_view sid) {
  if (sid == "SY" || sid == "S-1-5-18" || sid == "BA" || sid == "S-1-5-32-544") return uid_t{0};
  static constexpr std::string_view kUserPrefix = "S-1-22-1-";
  if (!sid.starts_with(kUserPrefix)) return std::nullopt;
  std::string_view digits = sid.substr(kUserPrefix.size());
  // Ten digits are enough for the largest 32-bit number, 4294967295.
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  unsigned long value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // `end` short of the last digit means a stray character, as in "12a". 4294967295 is refused
  // because it is uid_t's -1, which calls such as chown read as "no change".
  if (ec != std::errc{} || end != digits.data() + digits.size() || value > 0xFFFFFFFEul) return std::nullopt;
  return static_cast<uid_t>(value);
}

Result<std::vector<uid_t>> sddl_allowed_uids(std::string_view sddl) {
  // Only the DACL part matters here; owner and group parts ("O:", "G:") carry no access.
  std::size_t dacl = sddl.find("D:");
  if (dacl == std::string_view::npos) return fail(fmt::format("security descriptor has no DACL: {}", sddl));
  std::string_view rest = sddl.substr(dacl + 2);
  std::vector<uid_t> uids;
  while (!rest.empty()) {
    std::size_t open = rest.find('(');
    if (open == std::string_view::npos) break;
    // A following "S:" (system ACL) part ends the DACL.
    if (std::string_view head = rest.substr(0, open); head.find("S:") != std::string_view::npos) break;
    std::size_t close = rest.find(')', open);
    if (close == std::string_view::npos) return fail(fmt::format("unterminated entry in security descriptor: {}", sddl));
    std::string_view ace = rest.substr(open + 1, close - open - 1);
    rest = rest.substr(close + 1);
    // type;flags;rights;object;inherited object;trustee
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    // Runs one step past the end so that the last field, which no semicolon follows, is stored
    // too: "A;;GA;;;SY" gives "A", "", "GA", "", "" and "SY".
    for (std::size_t i = 0; i <= ace.size(); ++i) {
      if (i == ace.size() || ace[i] == ';') {
        fields.push_back(ace.substr(start, i - start));
        start = i + 1;
      }
    }
    if (fields.size() != 6) return fail(fmt::format("malformed entry in security descriptor: ({})", ace));
    if (fields[0] != "A") continue;  // deny and audit entries never widen access
    auto uid = uid_of_sid(fields[5]);
    if (!uid) return fail(fmt::format("unsupported trustee in security descriptor: {}", fields[5]));
    uids.push_back(*uid);
  }
  // unique drops only neighbours, hence the sort: SY and BA both give 0, so 1234, 0, 0 becomes 0,
  // 1234.
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  if (uids.empty()) return fail(fmt::format("security descriptor grants access to nobody: {}", sddl));
  return uids;
}

}  // namespace tolvane::platform::pipe
