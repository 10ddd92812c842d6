// An environment variable set for as long as a test needs it, then put back as it was (or unset),
// so that the next test, and the next run of the same one, starts from the environment it had.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>

namespace tolvane::test_support {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* was = ::getenv(name_.c_str())) previous_ = was;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (previous_) ::setenv(name_.c_str(), previous_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace tolvane::test_support
