// The process entry of tolvanevpn: ignore SIGPIPE, build the one shared runtime, register it as the
// shell's runtime, hand the main thread to `run`, and return its exit code.
//
// A write to a closed pipe or socket (standard output whose reader went away, a peer that hung up)
// is an error for the writer to handle, never the end of the program; the children the program
// starts get the default disposition back. Nothing else happens here; everything of the start-up is
// inside `run`. A runtime that cannot be
// built, or a panic that reaches the entry, ends the process with 101 after a report on standard
// error (logging does not exist yet at this point).
#pragma once

#include <functional>

namespace tolvane::main {

// `processors` is the count the system reports; the runtime is sized from it.
[[nodiscard]] int process_entry(const std::function<int()>& run, unsigned processors);

}  // namespace tolvane::main
