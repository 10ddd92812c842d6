/*
 * Converts the port and token of the running copy to a small JSON file and back, keeping that file
 * private to the current user. Reading and writing both work out the expected owner first and then
 * check the open descriptor rather than the path, so the file that was checked is the one that is
 * read or filled. The check comes before any content passes in either direction.
 */
#include "src/utils/instance/instance-record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "libs/base/random-bytes.h"
#include "libs/files/write-file.h"
#include "libs/json/decode.h"
#include "libs/json/reader.h"
#include "platform/security/private-file.h"
#include "platform/security/unique-fd.h"

namespace tolvane::utils::instance {

namespace fs = std::filesystem;
namespace sec = platform::security;

Result<std::string> generate_instance_token() {
  std::array<std::uint8_t, 32> bytes{};
  // A failure here ends in an error; no token is made from another source.
  if (Status filled = fill_random(bytes); !filled)
    return fail(std::move(filled).error().context("failed to read the system random source"));
  return sec::owner_token_hex(bytes);
}

std::string encode_instance_record(const InstanceRecord& record) {
  // The token is ours (hex digits) or came through the reader, so only quotes, backslashes and
  // control bytes can need escaping; nlohmann's dump does it right for all of them.
  return fmt::format("{{\"port\":{},\"token\":{}}}", record.port, nlohmann::json(record.token).dump());
}

Result<InstanceRecord> parse_instance_record(std::string_view text) {
  auto doc = TVN_TRY(json::parse_strict(text));
  InstanceRecord out;
  // The list form goes by position and needs exactly two items: [8080,"ab"] gives port 8080 and
  // token "ab".
  if (doc.is_array()) {
    const auto& items = doc.items();
    if (items.size() != 2) return fail(json::invalid_length(doc, items.size(), "struct InstanceRecord with 2 elements"));
    out.port = TVN_TRY(json::read_int<std::uint16_t>(items[0]));
    out.token = TVN_TRY(json::read_string(items[1]));
    return out;
  }
  TVN_TRY(json::expect_object(doc, "struct InstanceRecord"));
  bool seen_port = false, seen_token = false;
  for (const auto& m : doc.members()) {
    if (m.key == "port") {
      // A repeated key is an error, not a case of the last one winning:
      // {"port":1,"port":2,"token":"x"} fails at the second port.
      if (seen_port) return fail(json::duplicate_field(m));
      seen_port = true;
      out.port = TVN_TRY(json::read_int<std::uint16_t>(m.value));
    } else if (m.key == "token") {
      if (seen_token) return fail(json::duplicate_field(m));
      seen_token = true;
      out.token = TVN_TRY(json::read_string(m.value));
    }
  }
  // The flags are needed because port 0 is a legal value and also the default, so the field itself
  // cannot tell whether it was given.
  if (!seen_port) return fail(json::missing_field(doc, "port"));
  if (!seen_token) return fail(json::missing_field(doc, "token"));
  return out;
}

namespace {

// Reader and writer both take the owner from here, so a record is checked against the same rule it
// was written under.
Result<uid_t> expected_owner() {
  auto sid = TVN_TRY(sec::current_process_sid());
  auto descriptor = TVN_TRY(sec::build_owner_security_descriptor(sid));
  return with_context(sec::security_descriptor_owner(descriptor), "failed to read token descriptor owner");
}

Status create_parent(const fs::path& path, std::string_view no_parent) {
  fs::path parent = path.parent_path();
  // A bare file name such as "x.json" has an empty parent and is refused. A folder that already
  // exists is no error below.
  if (parent.empty()) return fail(std::string(no_parent));
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(sec::os_error(ec.value()));
  return {};
}

}  // namespace

Result<InstanceRecord> read_instance_record(const fs::path& path) {
  uid_t owner = TVN_TRY(expected_owner());
  auto native = TVN_TRY(sec::owner_token_wide_path(path));
  // O_NONBLOCK: a pipe put in the record's place must not hang the start-up.
  sec::UniqueFd fd(::open(native.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    // With O_NOFOLLOW, open() reports a link in the record's place as ELOOP, which gets its own
    // message.
    if (errno == ELOOP) return fail(std::string(sec::kNotOrdinaryFile));
    return fail(sec::os_error(errno, "failed to open private current-user file"));
  }
  // Must stay ahead of the read loop, so that content from a file with another owner or a wider
  // mode is not parsed.
  TVN_TRY(sec::verify_private_file_dacl(fd.get(), owner));
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sec::os_error(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // A record is some 90 bytes; anything far larger is not one.
    if (text.size() > (1u << 16)) return fail("singleton record is too large");
  }
  return parse_instance_record(text);
}

Status write_instance_record(const fs::path& path, const InstanceRecord& record) {
  // The temporary file is created beside the record, so the folder has to exist before the write
  // starts.
  TVN_TRY(create_parent(path, "singleton record has no parent"));
  uid_t owner = TVN_TRY(expected_owner());
  // Called for its check alone: the result is dropped, and a path it rejects ends the write before
  // a temporary file is made.
  TVN_TRY(sec::owner_token_wide_path(path));
  const std::string text = encode_instance_record(record);
  // The callback sets the mode and checks it before writing, so the token does not enter a file
  // that others could open. An error from any of its steps is returned to the writer and gets the
  // context added below.
  auto placed = files::write_file_into_place(path, [&](files::FileOutput& out) -> Status {
    // The creation mode passes through the umask; the record gets exactly the owner-only mode.
    TVN_TRY(sec::restrict_file_dacl(sec::OwnerDescriptor{owner, 0600}, out.fd()));
    TVN_TRY(sec::verify_private_file_dacl(out.fd(), owner));
    return out.write(text);
  });
  if (!placed) return fail(std::move(placed).error().context("failed to replace singleton record"));
  return {};
}

}  // namespace tolvane::utils::instance
