// The check client: the one HTTP client of a streaming-check run, as the checks use it.
//
// Every check of a run sends its requests through the same client, which the command builds on the
// program's own mixed proxy port, so each answer describes the proxy's exit. The checks know only
// this interface: a request (method, address, headers, body, whether redirects are followed, how
// the body is read, a time limit of its own) and its answer (status, headers, final address, body).
// The client also carries the run's endpoint table, so that tests point every service at one stub.
//
// A request's own time limit runs on the process clock; when it strikes, or when the awaiting check
// is dropped, the request is released with its connection at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/base/error.h"
#include "libs/media-unlock/endpoints.h"
#include "libs/runtime/task-type.h"

namespace tolvane::media_unlock {

enum class BodyRead : std::uint8_t {
  Text,   // decoded by the charset the Content-Type names (UTF-8 when none), as browsers decode
  Bytes,  // as received
  None,   // the head alone: the body is released unread (status-only probes)
};

struct CheckRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  bool follow_redirects = true;  // at most 10
  BodyRead read = BodyRead::Text;
  std::optional<std::chrono::milliseconds> limit;
  // An answer whose body could not be read comes back with `body_read` false and the body empty,
  // instead of as a failure: for the checks that still judge its status, head or final address.
  bool keep_unread = false;

  [[nodiscard]] static CheckRequest get(std::string url) {
    CheckRequest r;
    r.url = std::move(url);
    return r;
  }
};

struct CheckResponse {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // the final answer's, names as received
  std::string final_url;                                      // after the redirects followed
  std::string body;
  bool body_read = true;  // false only for a `keep_unread` request whose body failed

  // The first header of that name, ASCII case ignored.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

class CheckClient {
 public:
  explicit CheckClient(UnlockEndpoints endpoints) : endpoints_(std::move(endpoints)) {}
  virtual ~CheckClient() = default;
  CheckClient(const CheckClient&) = delete;
  CheckClient& operator=(const CheckClient&) = delete;

  // Sends one request under its own limit, when it has one. Fails when no answer arrived (the
  // address, the proxy, the connection or TLS failed), with kind `Incomplete` when the answer came
  // but its body could not be read (unless the request keeps such an answer), and with kind
  // `Timeout` when the limit struck.
  [[nodiscard]] runtime::Task<Result<CheckResponse>> send(CheckRequest request);

  [[nodiscard]] const UnlockEndpoints& endpoints() const { return endpoints_; }

 protected:
  // The transfer itself; cancelling the await releases the request and its connection.
  [[nodiscard]] virtual runtime::Task<Result<CheckResponse>> perform(CheckRequest request) = 0;

 private:
  UnlockEndpoints endpoints_;
};

}  // namespace tolvane::media_unlock
