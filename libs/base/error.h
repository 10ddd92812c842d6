// The error every operation returns: a chain of context messages, outermost first.
//
// An operation that fails at a low level creates an Error with the innermost message; each caller that
// adds meaning wraps it with `context`, which puts the new message in front. Shown to a person the
// chain reads outermost to innermost joined by ": "; logged, the outermost message is followed by
// "Caused by:" lines. Many callers show only `message()` (the outermost), as command errors and most
// notices do.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane {

// What a caller can tell one failure from another by, without reading its text. A kind is given
// where the failure is made and survives every context added around it.
enum class ErrorKind : std::uint8_t {
  Other,           // told apart by no caller
  Timeout,         // a time limit passed: a deadline, the main thread's answer, a child process
  Cancelled,       // the task was aborted
  JoinError,       // the task ended with a panic, or its handle was joined twice
  DraftBusy,       // a configuration layer is being changed by another edit
  LoopEnded,       // the shell's event loop has ended
  Forbidden,       // a target the stand-in core refuses to reach
  NotFound,        // the file or folder is not there (ENOENT, ENOTDIR)
  AccessDenied,    // the system refused the access (EACCES, EPERM)
  SymbolicLink,    // a symbolic link where the rule refuses one
  NotRegularFile,  // a FIFO, device or folder where a file was asked for
  TooLarge,        // a file over its rule's limit
  Unavailable,     // what was to be read cannot be opened at all (a folder of the system's)
  Incomplete,      // a read or walk that stopped partway with an error
  Decode,          // a reply that does not decode into its record
  WriteFailed,     // a file could not be written whole (a full disk, a quota, a folder in the way)
  UnknownCommand,  // a command name no table knows
  SystemProxy,     // the system-proxy control: `code()` holds which of its six failures
  Controller,      // the core controller's client: `code()` holds which of its own kinds (kept last)
};

// The kind's name, for logs and test output ("timeout", "join_error", ...).
[[nodiscard]] std::string_view error_kind_name(ErrorKind kind);

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }
  // A failure callers tell apart; `code` says more within a kind whose part has kinds of its own.
  Error(ErrorKind kind, std::string message, int code = 0) : kind_(kind), code_(code) {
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
  [[nodiscard]] ErrorKind kind() const { return kind_; }
  [[nodiscard]] int code() const { return code_; }
  [[nodiscard]] bool is(ErrorKind kind) const { return kind_ == kind; }
  Error& set_kind(ErrorKind kind, int code = 0) & {
    kind_ = kind, code_ = code;
    return *this;
  }
  Error&& set_kind(ErrorKind kind, int code = 0) && {
    kind_ = kind, code_ = code;
    return std::move(*this);
  }

  // Outermost to innermost joined by ": ".
  [[nodiscard]] std::string full() const;
  // The form used in logs: the outermost message, then "Caused by:" and one numbered line per cause.
  [[nodiscard]] std::string log_text() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  ErrorKind kind_ = ErrorKind::Other;
  int code_ = 0;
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
  // From the plain form, where code spells out std::expected.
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
[[nodiscard]] inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(Error(kind, std::move(message)));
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
