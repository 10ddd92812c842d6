#include "src/utils/instance/instance-record.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "libs/json/decode.h"
#include "libs/json/reader.h"
#include "platform/security/private-file.h"
#include "platform/security/unique-fd.h"

namespace tolvane::utils::instance {

namespace fs = std::filesystem;
namespace sec = platform::security;

Result<std::string> generate_instance_token() {
  std::array<std::uint8_t, 32> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sec::os_error(errno, "failed to read the system random source"));
    }
    got += static_cast<std::size_t>(n);
  }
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
      if (seen_port) return fail(json::duplicate_field(m));
      seen_port = true;
      out.port = TVN_TRY(json::read_int<std::uint16_t>(m.value));
    } else if (m.key == "token") {
      if (seen_token) return fail(json::duplicate_field(m));
      seen_token = true;
      out.token = TVN_TRY(json::read_string(m.value));
    }
  }
  if (!seen_port) return fail(json::missing_field(doc, "port"));
  if (!seen_token) return fail(json::missing_field(doc, "token"));
  return out;
}

namespace {

Result<uid_t> expected_owner() {
  auto sid = TVN_TRY(sec::current_process_sid());
  auto descriptor = TVN_TRY(sec::build_owner_security_descriptor(sid));
  return with_context(sec::security_descriptor_owner(descriptor), "failed to read token descriptor owner");
}

Status create_parent(const fs::path& path, std::string_view no_parent) {
  fs::path parent = path.parent_path();
  if (parent.empty()) return fail(std::string(no_parent));
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(sec::os_error(ec.value()));
  return {};
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sec::os_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<InstanceRecord> read_instance_record(const fs::path& path) {
  uid_t owner = TVN_TRY(expected_owner());
  auto native = TVN_TRY(sec::owner_token_wide_path(path));
  // O_NONBLOCK: a pipe put in the record's place must not hang the start-up.
  sec::UniqueFd fd(::open(native.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    if (errno == ELOOP) return fail(std::string(sec::kNotOrdinaryFile));
    return fail(sec::os_error(errno, "failed to open private current-user file"));
  }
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
  TVN_TRY(create_parent(path, "singleton record has no parent"));
  auto token = TVN_TRY(generate_instance_token());
  fs::path tmp = path;
  tmp.replace_extension(fmt::format("json.tmp-{}-{}", ::getpid(), token.substr(0, 16)));
  uid_t owner = TVN_TRY(expected_owner());
  auto native = TVN_TRY(sec::owner_token_wide_path(tmp));
  sec::UniqueFd fd(::open(native.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail(sec::os_error(errno, "failed to create private current-user file"));
  // The creation mode passes through the umask; the record gets exactly the owner-only mode.
  TVN_TRY(sec::restrict_file_dacl(sec::OwnerDescriptor{owner, 0600}, fd.get()));
  TVN_TRY(sec::verify_private_file_dacl(fd.get(), owner));
  TVN_TRY(write_all(fd.get(), encode_instance_record(record)));
  if (::fsync(fd.get()) != 0) return fail(sec::os_error(errno));
  if (::close(fd.release()) != 0) return fail(sec::os_error(errno));
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) return fail(sec::os_error(ec.value(), "failed to replace singleton record"));
  return {};
}

}  // namespace tolvane::utils::instance
