/*
 * Turns an error into text: a fixed name for its kind, and its message chain as one line or as a
 * multi-line log entry. Both message forms run through the chain from the front, and an error
 * without messages gives empty text in either.
 */
#include "libs/base/error.h"

namespace tolvane {

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Other: return "other";
    case ErrorKind::Timeout: return "timeout";
    case ErrorKind::Cancelled: return "cancelled";
    case ErrorKind::JoinError: return "join_error";
    case ErrorKind::DraftBusy: return "draft_busy";
    case ErrorKind::LoopEnded: return "loop_ended";
    case ErrorKind::Forbidden: return "forbidden";
    case ErrorKind::NotFound: return "not_found";
    case ErrorKind::AccessDenied: return "access_denied";
    case ErrorKind::SymbolicLink: return "symbolic_link";
    case ErrorKind::NotRegularFile: return "not_regular_file";
    case ErrorKind::TooLarge: return "too_large";
    case ErrorKind::Unavailable: return "unavailable";
    case ErrorKind::Incomplete: return "incomplete";
    case ErrorKind::Decode: return "decode";
    case ErrorKind::WriteFailed: return "write_failed";
    case ErrorKind::UnknownCommand: return "unknown_command";
    case ErrorKind::SystemProxy: return "system_proxy";
    case ErrorKind::Controller: return "controller";
  }
  // Reached only by a value that is no enumerator, such as one cast from an integer.
  return "other";
}

std::string Error::full() const {
  std::string out;
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

std::string Error::log_text() const {
  std::string out = message();
  if (chain_.size() > 1) {
    out += "\n\nCaused by:";
    for (size_t i = 1; i < chain_.size(); ++i) {
      out += "\n    ";
      // Causes count from 0 and only when there are several: a chain of 3 gives "0: " and "1: ", a
      // chain of 2 no number.
      if (chain_.size() > 2) out += std::to_string(i - 1) + ": ";
      out += chain_[i];
    }
  }
  return out;
}

}  // namespace tolvane
