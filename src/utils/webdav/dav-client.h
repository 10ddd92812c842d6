// A WebDAV client for one kind of work: requests on paths below one base address, with Basic
// credentials, a user agent and a whole-request time limit of its own.
//
// Redirects are followed here rather than by libcurl so that two rules hold exactly: at most five
// addresses in one chain (the fifth redirect fails with "重定向次数过多"), and the credentials go
// only to the origin (scheme, host and port) of the first address, so a server that sends the
// client elsewhere never learns the password. The time limit runs on the process clock, so tests
// see a stalled server fail in virtual time. Copies share one state and are cheap.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"

namespace tolvane::utils::webdav {

// The kind of work a client is built and cached for; the stored byte values are fixed.
enum class WebDavOperation : std::uint8_t {
  Upload = 0,    // PUT of a backup archive
  Download = 1,  // GET of a backup archive
  List = 2,      // PROPFIND of the backup folder
  Delete = 3,    // DELETE of one backup
};

// 300 seconds for Upload and Download, 30 for List and Delete.
[[nodiscard]] std::chrono::seconds request_timeout(WebDavOperation operation);

// The folder of the backups on the server, directly under the configured address.
inline constexpr std::string_view kBackupFolder = "clash-zelto-tam-backup";
inline constexpr std::string_view kUserAgent = "clash-zelto/2.0.0 (windows WebDAV-Client)";
inline constexpr std::string_view kTooManyRedirects = "重定向次数过多";
// Addresses one request may visit, the first included.
inline constexpr int kMaxChainAddresses = 5;
// The most bytes a reply may bring, counted as they arrive: a GET's body is a backup archive,
// which the archive reader takes up to 256 MiB of contents; every other reply (a listing, a
// refusal) is a short XML text.
inline constexpr std::uint64_t kMaxGetBodyBytes = std::uint64_t{256} << 20;
inline constexpr std::uint64_t kMaxReplyBytes = std::uint64_t{16} << 20;

// The connection settings: the configured address without its trailing slashes, and the
// credentials as they are (empty texts are sent as they are).
struct WebDavConfig {
  std::string url;
  std::string username;
  std::string password;
};
[[nodiscard]] WebDavConfig make_config(std::string_view url, std::string username, std::string password);

// The base address, one slash and the path without its leading slashes.
[[nodiscard]] std::string join_url(std::string_view base, std::string_view path);

// One file of a listing, as the front end receives it.
struct WebDavFileEntry {
  std::string href;
  std::string last_modified;  // RFC 3339 in UTC, ending in "Z"
  std::int64_t content_length = 0;
  std::string content_type;
  std::optional<std::string> tag;
  friend bool operator==(const WebDavFileEntry&, const WebDavFileEntry&) = default;
};
// The listing as its JSON text: an array of objects with the keys "href", "last_modified",
// "content_length", "content_type" and "tag" in that order ("tag" null when the server gave none).
[[nodiscard]] std::string entries_json(const std::vector<WebDavFileEntry>& entries);

// The files of a multistatus reply in the server's order; collections (the listed folder among
// them) are left out. Elements are matched by local name, whatever their prefix.
[[nodiscard]] Result<std::vector<WebDavFileEntry>> parse_multistatus(std::string_view xml);
// An HTTP date ("Wed, 16 Dec 2026 19:20:44 GMT") as RFC 3339 UTC text.
[[nodiscard]] Result<std::string> http_date_to_rfc3339(std::string_view date);

// What a server said when it refused a request: the status, and the exception and message of
// its XML error document, else "server exception and parse error" and the whole body.
struct ServerRefusal {
  long status = 0;
  std::string exception;
  std::string message;
};
[[nodiscard]] ServerRefusal read_refusal(long status, std::string_view body);
[[nodiscard]] Error refusal_error(const ServerRefusal& refusal);

struct DavReply {
  long status = 0;
  std::string body;
};

class DavClient {
 public:
  DavClient(WebDavConfig config, std::chrono::nanoseconds timeout);

  [[nodiscard]] const WebDavConfig& config() const;

  // One request and its redirects, within the client's time limit; any status is an answer.
  [[nodiscard]] runtime::Task<Result<DavReply>> send(std::string method, std::string path,
                                                     std::vector<std::pair<std::string, std::string>> headers,
                                                     std::shared_ptr<const std::string> body = nullptr) const;

  // The operations of the backup folder. A status outside 200..299 fails with the server's
  // refusal (`refusal` receives it for callers that tell refusals apart).
  [[nodiscard]] runtime::Task<Status> mkcol(std::string path, std::optional<ServerRefusal>* refusal = nullptr) const;
  [[nodiscard]] runtime::Task<Status> put(std::string path, std::shared_ptr<const std::string> bytes) const;
  [[nodiscard]] runtime::Task<Result<std::string>> get(std::string path) const;
  [[nodiscard]] runtime::Task<Status> remove(std::string path) const;
  // PROPFIND with depth 1 and an allprop body; a status outside 200..299 fails with the status and
  // the expected 207.
  [[nodiscard]] runtime::Task<Result<std::vector<WebDavFileEntry>>> list(std::string path) const;

 private:
  struct State;
  std::shared_ptr<const State> state_;
};

}  // namespace tolvane::utils::webdav
