#include "libs/draft/draft.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvane::draft {

namespace asio = boost::asio;

asio::awaitable<DraftEditGuard> wait_gate(std::shared_ptr<EditGate> gate) {
  if (gate->try_take()) co_return DraftEditGuard(std::move(gate));
  // One turn of the scheduler first: a holder that is about to finish often has by then.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  for (;;) {
    if (gate->try_take()) co_return DraftEditGuard(std::move(gate));
    // A release between the failed check and this wait is stored by the list and completes it at once.
    co_await gate->wake_list().wait();
  }
}

std::expected<DraftReservation, DraftBusy> reserve_layers(std::vector<DraftLayer*> layers) {
  for (std::size_t i = 0; i < layers.size(); ++i) {
    if (!layers[i]->try_reserve()) {
      for (std::size_t j = 0; j < i; ++j) layers[j]->release();
      return std::unexpected(DraftBusy{std::string(layers[i]->layer_name())});
    }
  }
  return DraftReservation(std::move(layers));
}

void commit_reservation(DraftReservation&& reservation) {
  auto layers = std::exchange(reservation.layers_, {});
  for (auto* layer : layers) layer->apply_draft();
  for (auto* layer : layers) layer->release();
}

void drop_reservation_guard(DraftReservation&& reservation) {
  auto layers = std::exchange(reservation.layers_, {});
  for (auto* layer : layers) {
    layer->discard_draft();
    layer->release();
  }
}

DraftReservation::~DraftReservation() {
  if (!layers_.empty()) drop_reservation_guard(std::move(*this));
}

}  // namespace tolvane::draft
