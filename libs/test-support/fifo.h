// A FIFO where a program expects a file, for tests of readers that must refuse it. A reader that
// opens it the ordinary way waits for a writer for good; `read_without_waiting` runs the read on a
// thread and, should it still wait after a generous while, frees it by opening and closing the
// writing end, so such a test fails instead of hanging.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

namespace tolvane::test_support {

inline void make_fifo(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

template <class Read>
auto read_without_waiting(const std::filesystem::path& fifo, Read read) {
  auto result = std::async(std::launch::async, std::move(read));
  // Real time: the read runs in this process but may sit in the kernel.
  if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the read waited for a writer of " << fifo;
    if (int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) ::close(fd);
  }
  return result.get();
}

}  // namespace tolvane::test_support
