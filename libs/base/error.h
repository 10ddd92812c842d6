// The error every operation returns: a chain of context messages, outermost first.
//
// An operation that fails at a low level creates an Error with the innermost message; each caller that
// adds meaning wraps it with `context`, which puts the new message in front. Shown to a person the
// chain reads outermost to innermost joined by ": "; logged, the outermost message is followed by
// "Caused by:" lines. Many callers show only `message()` (the outermost), as command errors and most
// notices do.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }
  // A tagged error lets callers tell one failure from another without comparing texts
  // (for example "draft_busy" or "timeout").
  Error(std::string kind, std::string message) : kind_(std::move(kind)) {
    chain_.push_back(std::move(message));
  }

  // Adds an outer message; the existing chain becomes its causes.
  Error& context(std::string message) & {
    chain_.insert(chain_.begin(), std::move(message));
    return *this;
  }
  Error&& context(std::string message) && {
    chain_.insert(chain_.begin(), std::move(message));
    return std::move(*this);
  }

  // The outermost message ("" for a default-constructed error).
  [[nodiscard]] const std::string& message() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.front();
  }
  // The innermost message: the original failure.
  [[nodiscard]] const std::string& root_cause() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.back();
  }
  [[nodiscard]] const std::vector<std::string>& chain() const { return chain_; }
  [[nodiscard]] const std::string& kind() const { return kind_; }
  [[nodiscard]] bool is(std::string_view kind) const { return kind_ == kind; }
  Error& set_kind(std::string kind) {
    kind_ = std::move(kind);
    return *this;
  }

  // Outermost to innermost joined by ": ".
  [[nodiscard]] std::string full() const;
  // The form used in logs: the outermost message, then "Caused by:" and one numbered line per cause.
  [[nodiscard]] std::string log_text() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string kind_;
  std::vector<std::string> chain_;
};

// A value or the Error that kept it from being made. The type itself is [[nodiscard]], so every call
// whose result is dropped is a compile error (the build turns -Wunused-result into one): a failure
// is handled, passed on, or dropped on purpose through `discard` with the reason beside it.
// It is std::expected and nothing more; the class exists only to carry the attribute, which an
// alias cannot.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  // From the plain form, as std::expected's own operations (and_then, transform, ...) return it.
  Result(Base other) : Base(std::move(other)) {}

  // Without this, std::expected's comparison with a value takes the other Result as that value.
  friend bool operator==(const Result& a, const Result& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
};
using Status = Result<void>;

// Drops a result on purpose. The reason says why a failure needs nothing more here (it was logged
// where it happened, the step is best effort, ...); it is there for the reader and is not kept.
template <class T>
inline void discard(const Result<T>& /*result*/, std::string_view /*reason*/) {}

[[nodiscard]] inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
[[nodiscard]] inline std::unexpected<Error> fail(std::string kind, std::string message) {
  return std::unexpected<Error>(Error(std::move(kind), std::move(message)));
}
[[nodiscard]] inline std::unexpected<Error> fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

// Wraps the error of a failed result with one more outer message; a success passes through.
template <class T>
[[nodiscard]] Result<T> with_context(Result<T> result, std::string message) {
  if (!result) result.error().context(std::move(message));
  return result;
}

}  // namespace tolvane

// Early return of a failed result, keeping its error. GCC statement expressions give the value:
//   auto text = TVN_TRY(read_file(path));
// In coroutines use TVN_CO_TRY, which co_returns instead.
#define TVN_TRY(...)                                                        \
  ({                                                                        \
    auto&& tvn_try_result_ = (__VA_ARGS__);                                 \
    if (!tvn_try_result_)                                                   \
      return ::std::unexpected<::tolvane::Error>(                           \
          ::std::move(tvn_try_result_).error());                            \
    ::std::move(tvn_try_result_).value();                                   \
  })

#define TVN_CO_TRY(...)                                                     \
  ({                                                                        \
    auto&& tvn_try_result_ = (__VA_ARGS__);                                 \
    if (!tvn_try_result_)                                                   \
      co_return ::std::unexpected<::tolvane::Error>(                        \
          ::std::move(tvn_try_result_).error());                            \
    ::std::move(tvn_try_result_).value();                                   \
  })
