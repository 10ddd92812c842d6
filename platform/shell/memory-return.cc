#include "platform/shell/memory-return.h"

#include <malloc.h>

#include <atomic>
#include <memory>

#include "libs/runtime/runtime.h"

namespace tolvane::platform::shell {
namespace {

void trim_allocator() { ::malloc_trim(0); }

std::atomic<MemoryTrim> g_trim{&trim_allocator};
std::atomic<bool> g_waiting{false};

}  // namespace

void bound_allocator() {
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 4 << 20);
}

void after_text_sent(std::size_t bytes) {
  if (bytes <= kGiveBackAfterBytes) return;
  if (g_waiting.exchange(true)) return;  // the waiting trim covers this text too
  std::shared_ptr<runtime::Runtime> rt = runtime::shared_ptr();
  if (!rt) {
    g_waiting = false;
    return;
  }
  // A pool that is stopping drops the job unrun: the flag is cleared with it then.
  struct Waiting {
    ~Waiting() { g_waiting = false; }
  };
  rt->submit_blocking([waiting = std::make_shared<Waiting>()] {
    // Cleared first: a text sent while the trim runs asks for one more.
    g_waiting = false;
    g_trim.load()();
  });
}

MemoryTrim replace_memory_trim(MemoryTrim trim) { return g_trim.exchange(trim); }

}  // namespace tolvane::platform::shell
