// Giving the memory of a large answer back to the system once it has gone out.
//
// A reply of many MiB is read, decoded and written out again on the runtime's threads; when it is
// let go, glibc keeps the freed memory in those threads' arenas, and after a large block was freed
// it serves the next large one from an arena too. So ten large answers leave the program hundreds
// of MiB bigger for good. Two things keep it from that:
// - `bound_allocator`, at the start: blocks of 4 MiB and more always get pages of their own, given
//   back when freed, and an arena's free top is given back past 4 MiB, whatever was freed before
//   (glibc otherwise raises both bounds after each large free, up to 32 and 64 MiB); lower bounds
//   give back no more here and make the runtime configuration's build a tenth slower;
// - after a text above `kGiveBackAfterBytes` has been sent, the blocking pool trims the allocator
//   (malloc_trim), for the many small blocks of the decoded reply; one trim waits at a time, and
//   the requests that come while it waits are folded into it. Small answers, the hot path, only
//   compare a size.
#pragma once

#include <cstddef>

namespace tolvane::platform::shell {

inline constexpr std::size_t kGiveBackAfterBytes = std::size_t{4} << 20;

// Before any thread allocates.
void bound_allocator();

// A text of `bytes` was sent and let go.
void after_text_sent(std::size_t bytes);

// Tests: the trim the blocking pool runs (malloc_trim(0) by default); answers the previous one.
using MemoryTrim = void (*)();
MemoryTrim replace_memory_trim(MemoryTrim trim);

}  // namespace tolvane::platform::shell
