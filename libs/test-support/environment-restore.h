// The process environment put back after every test: the program tests hand the programs they
// start their folders and switches through the environment, and a variable one test left set would
// move the next test's program (its config or runtime folder) somewhere else. Every test program
// registers it (own-environment.cc), whichever of its files sets a variable.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <string>

namespace tolvane::test_support {

class EnvironmentRestore : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override { saved_ = current(); }
  void OnTestEnd(const ::testing::TestInfo&) override {
    for (const auto& [name, value] : current())
      if (!saved_.contains(name)) ::unsetenv(name.c_str());
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  static std::map<std::string, std::string> current() {
    std::map<std::string, std::string> vars;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text(*entry);
      const auto eq = text.find('=');
      if (eq != std::string::npos && eq > 0) vars.emplace(text.substr(0, eq), text.substr(eq + 1));
    }
    return vars;
  }
  std::map<std::string, std::string> saved_;
};

// Registers the listener once for the program (own-environment.cc calls it before any test).
inline bool restore_environment_after_each_test() {
  static const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new EnvironmentRestore);
    return true;
  }();
  return registered;
}

}  // namespace tolvane::test_support
