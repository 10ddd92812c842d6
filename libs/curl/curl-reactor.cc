#include "libs/curl/curl-reactor.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "libs/runtime/await-token.h"
#include "libs/runtime/oneshot.h"
#include "libs/runtime/runtime.h"
#include "libs/runtime/task.h"

namespace tolvane::curl {
namespace {

namespace asio = boost::asio;
using Strand = asio::strand<asio::io_context::executor_type>;

// One socket curl asked to watch. Asio watches a duplicate of curl's descriptor: curl stays the only
// one that closes its own, and a number curl closed and reused for another socket is told apart by
// the socket's identity (device and inode), so a watch never lands on the wrong socket.
struct Watch {
  Watch(const Strand& strand, int copy, const struct stat& st, std::uint64_t generation)
      : descriptor(strand, copy), dev(st.st_dev), ino(st.st_ino), generation(generation) {}

  [[nodiscard]] bool same_socket(const struct stat& st) const { return st.st_dev == dev && st.st_ino == ino; }

  asio::posix::stream_descriptor descriptor;
  dev_t dev;
  ino_t ino;
  std::uint64_t generation;
  int what = 0;  // CURL_POLL_IN, _OUT or _INOUT
  bool reading = false;
  bool writing = false;
};

class ReactorTransfer : public std::enable_shared_from_this<ReactorTransfer> {
 public:
  ReactorTransfer(asio::io_context& io, CURL* easy, std::shared_ptr<void> keep)
      : strand_(asio::make_strand(io)), timer_(strand_), easy_(easy), keep_(std::move(keep)) {}

  // Runs when the last holder lets go, which is never while a handler of this transfer is queued.
  ~ReactorTransfer() { release(); }

  ReactorTransfer(const ReactorTransfer&) = delete;
  ReactorTransfer& operator=(const ReactorTransfer&) = delete;

  [[nodiscard]] const Strand& strand() const { return strand_; }
  [[nodiscard]] const std::shared_ptr<runtime::OneShot<Result<CURLcode>>>& outcome() const { return outcome_; }

  // On the strand: hands the easy handle to a fresh multi handle. Adding it sets a zero time-out
  // through the timer callback, which starts the transfer.
  void start() {
    multi_ = curl_multi_init();
    if (!multi_) return complete(fail("failed to create the transfer driver"));
    bool set = curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &ReactorTransfer::on_socket) == CURLM_OK &&
               curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this) == CURLM_OK &&
               curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &ReactorTransfer::on_timer) == CURLM_OK &&
               curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this) == CURLM_OK;
    if (!set) return complete(fail("failed to set up the transfer driver"));
    // curl opens its sockets without close-on-exec; these are born with it.
    curl_easy_setopt(easy_, CURLOPT_OPENSOCKETFUNCTION, &ReactorTransfer::open_socket);
    if (auto rc = curl_multi_add_handle(multi_, easy_); rc != CURLM_OK)
      return complete(fail(std::string("failed to start the transfer: ") + curl_multi_strerror(rc)));
    added_ = true;
    after_curl();
  }

  // On the strand: the awaiting task went away; the transfer ends here and its connection closes.
  void stop() {
    if (done_) return;
    done_ = true;
    release();
  }

 private:
  static curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    auto* t = static_cast<ReactorTransfer*>(self);
    if (!t->releasing_) t->watch(fd, what);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* self) {
    auto* t = static_cast<ReactorTransfer*>(self);
    if (!t->releasing_) t->schedule(timeout_ms);
    return 0;
  }

  // curl's own deadlines run on the real clock, so its wake-up does too.
  void schedule(long timeout_ms) {
    if (timeout_ms < 0) {
      timer_.cancel();
      return;
    }
    timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    timer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->done_) return;
      self->act(CURL_SOCKET_TIMEOUT, 0);
    }));
  }

  void watch(curl_socket_t fd, int what) {
    if (what == CURL_POLL_REMOVE) {
      watches_.erase(fd);
      return;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      watches_.erase(fd);
      return;
    }
    auto it = watches_.find(fd);
    if (it == watches_.end() || !it->second->same_socket(st)) {
      int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (copy < 0) {
        failure_ = Error(std::string("failed to watch a socket of the transfer: ") + std::strerror(errno));
        return;
      }
      try {
        auto w = std::make_unique<Watch>(strand_, copy, st, ++generation_);
        it = watches_.insert_or_assign(fd, std::move(w)).first;
      } catch (const std::exception& e) {
        failure_ = Error(std::string("failed to watch a socket of the transfer: ") + e.what());
        return;
      }
    }
    it->second->what = what;
    arm(fd, *it->second);
  }

  // Starts the waits the watch wants and does not have yet.
  void arm(curl_socket_t fd, Watch& w) {
    using Wait = asio::posix::descriptor_base::wait_type;
    auto start = [&](bool& pending, Wait wait, int select) {
      pending = true;
      w.descriptor.async_wait(
          wait, asio::bind_executor(strand_, [self = shared_from_this(), fd, generation = w.generation,
                                              select](boost::system::error_code ec) {
            self->ready(fd, generation, select, ec);
          }));
    };
    if ((w.what & CURL_POLL_IN) && !w.reading) start(w.reading, Wait::wait_read, CURL_CSELECT_IN);
    if ((w.what & CURL_POLL_OUT) && !w.writing) start(w.writing, Wait::wait_write, CURL_CSELECT_OUT);
  }

  void ready(curl_socket_t fd, std::uint64_t generation, int select, boost::system::error_code ec) {
    auto it = watches_.find(fd);
    if (it == watches_.end() || it->second->generation != generation) return;
    Watch& w = *it->second;
    (select == CURL_CSELECT_IN ? w.reading : w.writing) = false;
    if (done_ || ec == asio::error::operation_aborted) return;
    if (!(w.what & (select == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT))) return;
    // A socket curl closed without saying so is dropped rather than watched for ever.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !w.same_socket(st)) {
      watches_.erase(it);
      return;
    }
    act(fd, ec ? CURL_CSELECT_ERR : select);
    if (done_) return;
    if (auto again = watches_.find(fd); again != watches_.end()) arm(fd, *again->second);
  }

  void act(curl_socket_t fd, int select) {
    int running = 0;
    if (auto rc = curl_multi_socket_action(multi_, fd, select, &running); rc != CURLM_OK) {
      failure_ = Error(std::string("the transfer driver failed: ") + curl_multi_strerror(rc));
    }
    after_curl();
  }

  // After every call into curl: a driver failure or a finished transfer ends it.
  void after_curl() {
    if (done_) return;
    if (failure_) return complete(std::unexpected(std::move(*failure_)));
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == easy_) return complete(m->data.result);
    }
  }

  void complete(Result<CURLcode> result) {
    done_ = true;
    release();
    outcome_->set(std::move(result));
  }

  // Takes the handle out of curl and drops every watch; curl's callbacks are ignored from here on.
  void release() {
    releasing_ = true;
    timer_.cancel();
    if (added_) (void)curl_multi_remove_handle(multi_, easy_);
    added_ = false;
    watches_.clear();
    if (multi_) (void)curl_multi_cleanup(multi_);
    multi_ = nullptr;
  }

  Strand strand_;
  asio::steady_timer timer_;
  CURL* easy_;
  std::shared_ptr<void> keep_;
  CURLM* multi_ = nullptr;
  bool added_ = false;
  bool done_ = false;
  bool releasing_ = false;
  std::optional<Error> failure_;
  std::uint64_t generation_ = 0;
  std::map<curl_socket_t, std::unique_ptr<Watch>> watches_;
  std::shared_ptr<runtime::OneShot<Result<CURLcode>>> outcome_ = std::make_shared<runtime::OneShot<Result<CURLcode>>>();
};

}  // namespace

runtime::Task<Result<CURLcode>> perform_on_reactor(CURL* easy, std::shared_ptr<void> keep) {
  auto transfer = std::make_shared<ReactorTransfer>(runtime::current().io(), easy, std::move(keep));
  asio::post(transfer->strand(), [transfer] { transfer->start(); });
  auto [ec] = co_await transfer->outcome()->wait(runtime::use_error_code);
  if (ec) {
    // The transfer ends before the await does: by the time the caller moves on (a runner starting
    // the next check, say) the handle is out of curl and its connection closed.
    co_await asio::this_coro::reset_cancellation_state();
    auto stop = asio::co_spawn(transfer->strand(), [transfer]() -> asio::awaitable<void> {
      transfer->stop();
      co_return;
    }, asio::deferred);
    co_await std::move(stop)(asio::use_awaitable);
    throw boost::system::system_error(ec);
  }
  co_return std::move(*transfer->outcome()->take());
}

}  // namespace tolvane::curl
