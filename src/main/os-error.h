// Operating-system errors as the start-up code reports them: the system's text with its code,
// "No such file or directory (os error 2)", as the innermost message of an error chain. The
// error's kind keeps the errno class that callers branch on (a missing file, a refused access), so
// the decision survives every context added on the way out.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "libs/base/error.h"

namespace tolvane::main {

[[nodiscard]] inline std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

// An error whose message is `context` and whose cause is the system error `err`; its kind is
// ErrorKind::NotFound for ENOENT and ENOTDIR, AccessDenied for EACCES and EPERM.
[[nodiscard]] inline Error os_error(int err, std::string context = {}) {
  auto kind = ErrorKind::Other;
  if (err == ENOENT || err == ENOTDIR) kind = ErrorKind::NotFound;
  if (err == EACCES || err == EPERM) kind = ErrorKind::AccessDenied;
  Error e(kind, os_error_text(err));
  if (!context.empty()) e.context(std::move(context));
  return e;
}

}  // namespace tolvane::main
