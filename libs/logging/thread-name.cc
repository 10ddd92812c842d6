/*
 * Keeps each thread's full name in thread-local storage and gives the kernel a shortened copy.
 */
#include "libs/logging/thread-name.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tolvane::logging {
namespace {
thread_local std::string t_name;
}

void set_current_thread_name(std::string_view name) {
  t_name = std::string(name);
  std::string kernel(name.substr(0, 15));
  pthread_setname_np(pthread_self(), kernel.c_str());
}

std::string current_thread_name() {
  if (!t_name.empty()) return t_name;
  // On Linux the main thread's id equals the process id.
  if (static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid()) return "main";
  return "unnamed";
}

}  // namespace tolvane::logging
