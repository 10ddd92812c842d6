/*
 * Two process-wide switches, both off at the start, held as atomics so that one thread can set
 * them while others read without a lock.
 */
#include "src/utils/server/route-flags.h"

#include <atomic>

namespace tolvane::utils::server {
namespace {
std::atomic<bool> g_app_ready{false};
std::atomic<bool> g_pac_endpoint_active{false};
}  // namespace

bool app_ready() { return g_app_ready.load(); }
void set_app_ready(bool ready) { g_app_ready.store(ready); }
bool pac_endpoint_active() { return g_pac_endpoint_active.load(); }
void set_pac_endpoint_active(bool active) { g_pac_endpoint_active.store(active); }

}  // namespace tolvane::utils::server
