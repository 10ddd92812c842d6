// The instance record: where the running copy's embedded server listens and the token its callers
// must present, published beside the single-instance lock.
//
// The record is private to the user (mode 0600, checked on every read) because the token is what
// lets a caller drive the running copy. It is only ever replaced by renaming a freshly created
// temporary file over it, so a second start that reads it while the first copy rewrites it sees
// either the old or the new record whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "libs/base/error.h"

namespace tolvane::utils::instance {

inline constexpr std::string_view kInstanceRecordName = "singleton-instance.json";
inline constexpr std::string_view kInstanceLockName = "singleton-instance.lock";

struct InstanceRecord {
  std::uint16_t port = 0;
  std::string token;
  friend bool operator==(const InstanceRecord&, const InstanceRecord&) = default;
};

// 32 bytes from the system's random source as 64 lower-case hexadecimal digits.
[[nodiscard]] Result<std::string> generate_instance_token();

// The written form: {"port":P,"token":"T"}, compact, no line end.
[[nodiscard]] std::string encode_instance_record(const InstanceRecord& record);
// The read form: an object with "port" (0 to 65535) and "token" (a string) in any order, other keys
// skipped, or the list [port, token]; only white space may follow. Errors are the JSON reader's.
[[nodiscard]] Result<InstanceRecord> parse_instance_record(std::string_view text);

// Opens the record without following a link, checks it is a private file of the current user and
// parses it. Fails with the context "failed to open private current-user file" when it cannot be
// opened (a missing record included), else with the private-file check's or the reader's error.
[[nodiscard]] Result<InstanceRecord> read_instance_record(const std::filesystem::path& path);

// Writes the record through the one atomic writer (libs/files/write-file.h): a new private
// temporary file beside it, checked as the record's own, synced and renamed over `path`.
// Errors: "singleton record has no parent"; the private-file check's; the context "failed to
// replace singleton record" over any failure of the write. No temporary file stays behind.
[[nodiscard]] Status write_instance_record(const std::filesystem::path& path, const InstanceRecord& record);

}  // namespace tolvane::utils::instance
