// Turning a method and a controller path into a ready request: URL, headers and time limit.
//
// Every REST call builds its request here from one settings snapshot, then adds its query, body or own
// time limit and sends. Names placed in paths and query values are encoded by the two encoders below;
// they differ (a path name keeps only letters and digits, a query value also keeps "*-._" and turns a
// space into "+"), and the core decodes each by its own rule.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core-controller/client/controller-http.h"
#include "core-controller/client/mihomo-settings.h"
#include "libs/base/error.h"
#include "libs/runtime/task-type.h"

namespace tolvane::core_controller {

// Every byte but an ASCII letter or digit as "%XX" (upper-case hex), UTF-8 byte by byte.
[[nodiscard]] std::string encode_path_name(std::string_view name);
// The application/x-www-form-urlencoded form of one key or value.
[[nodiscard]] std::string form_urlencode(std::string_view text);
// Every leading slash removed.
[[nodiscard]] std::string_view strip_leading_slashes(std::string_view path);

class ControllerRequest {
 public:
  ControllerRequest(std::shared_ptr<const ControllerHttpClient> client, HttpExchange exchange)
      : client_(std::move(client)), exchange_(std::move(exchange)) {}

  // Appends query pairs in the order given.
  ControllerRequest& query(const std::vector<std::pair<std::string, std::string>>& pairs);
  ControllerRequest& json_body(std::string body);
  ControllerRequest& timeout(std::chrono::nanoseconds limit);
  // The most of the reply's body that is read (kSmallReplyBytes unless set).
  ControllerRequest& reply_limit(std::uint64_t bytes);

  [[nodiscard]] const HttpExchange& exchange() const { return exchange_; }
  // Sends on the snapshot's client; a transport failure or an expired limit is `HttpClient`.
  [[nodiscard]] runtime::Task<Result<ControllerReply>> send() const;

 private:
  std::shared_ptr<const ControllerHttpClient> client_;
  HttpExchange exchange_;
};

// Builds the request (MissingPathParameter without a TCP host, InvalidHeaderValue for a secret with
// control characters, MethodNotSupported for methods other than GET, POST, PUT, DELETE and PATCH).
[[nodiscard]] Result<ControllerRequest> build_controller_request(const MihomoSettings& settings,
                                                                 std::string_view method, std::string_view path);

}  // namespace tolvane::core_controller
