#include "src/main/run.h"

#include <pthread.h>

#include <cstdio>
#include <optional>

#include "libs/base/panic.h"

namespace tolvane::main {

Result<manifest::AppManifest> build_context_on_large_stack() {
  // The generated context is large and built recursively from literals: it gets a thread of its
  // own with an 8 MiB stack, which ends before the application is built.
  struct Job {
    std::optional<manifest::AppManifest> context;
    std::string failure;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        try {
          j->context = manifest::generate_context();
        } catch (...) {
          j->failure = panic_message(std::current_exception());
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail("failed to start the application context thread");
  pthread_join(thread, nullptr);
  if (!job.context) return fail("failed to create the application context: " + job.failure);
  return std::move(*job.context);
}

// The rest of the start-up sequence (single instance, application build, event loop) comes in here;
// until it does, the program builds its context and ends.
int run() {
  auto context = build_context_on_large_stack();
  if (!context) {
    std::fprintf(stderr, "[clash-zelto] %s\n", context.error().message().c_str());
    return 101;
  }
  return 0;
}

}  // namespace tolvane::main
