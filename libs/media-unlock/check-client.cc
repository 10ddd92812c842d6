/*
 * Looks up reply headers and wraps the subclass's `perform` in the request's own time limit, if it
 * has one.
 */
#include "libs/media-unlock/check-client.h"

#include "libs/base/ascii.h"
#include "libs/runtime/sleep.h"

namespace tolvane::media_unlock {

std::optional<std::string> CheckResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ascii_iequals(k, name)) return v;
  return std::nullopt;
}

runtime::Task<Result<CheckResponse>> CheckClient::send(CheckRequest request) {
  if (!request.limit) {
    auto op = perform(std::move(request));
    co_return co_await std::move(op);
  }
  // Copied out first, because the next line moves the request away.
  auto limit = *request.limit;
  auto op = runtime::timeout(limit, perform(std::move(request)));
  co_return co_await std::move(op);
}

}  // namespace tolvane::media_unlock
