// The name a log line shows for the thread that wrote it.
//
// Linux gives a new thread its creator's kernel name, so the kernel name alone cannot tell a named
// thread from an unnamed one. Threads named through `set_current_thread_name` carry their name here as
// well; the main thread reads "main" unless it was named, any other thread "unnamed".
#pragma once

#include <string>
#include <string_view>

namespace tolvane::logging {

// Names the calling thread (the kernel name is cut to its 15-byte limit; the log keeps the whole name).
void set_current_thread_name(std::string_view name);
[[nodiscard]] std::string current_thread_name();

}  // namespace tolvane::logging
