// `UpdaterState`: what the updater keeps for the life of the process. Two cancellation slots, each a
// short lock around an optional token (the install command's download, and the silent cycle's), and
// the update-pending flag: a verified package waits in the update cache for the next launch.
//
// A slot's lock is held only while a token is put in or taken out, never across a wait. Putting a
// token in drops the one there without cancelling it.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>

#include "libs/runtime/cancellation-token.h"

namespace tolvane::core::updater {

class TokenSlot {
 public:
  // Puts `token` in; the token that was there is dropped, not cancelled.
  void put(runtime::CancellationToken token) {
    std::lock_guard lock(mu_);
    token_ = std::move(token);
  }
  // Takes the token out, leaving the slot empty.
  std::optional<runtime::CancellationToken> take() {
    std::lock_guard lock(mu_);
    return std::exchange(token_, std::nullopt);
  }
  // Takes the token out and cancels it, under the slot's lock.
  void cancel() {
    std::lock_guard lock(mu_);
    if (token_) token_->cancel();
    token_.reset();
  }
  [[nodiscard]] bool holds(const runtime::CancellationToken& token) const {
    std::lock_guard lock(mu_);
    return token_ && *token_ == token;
  }
  [[nodiscard]] bool empty() const {
    std::lock_guard lock(mu_);
    return !token_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<runtime::CancellationToken> token_;
};

struct UpdaterState {
  TokenSlot download_cancel;  // the running `install_update`'s download
  TokenSlot silent_cancel;    // the latest silent cycle's
  std::atomic<bool> update_pending{false};
};

}  // namespace tolvane::core::updater
