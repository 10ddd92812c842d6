// Panic reports: what text and place each kind of thrown value gives the hook, and the terminate
// handler's report and exit code.
#include "libs/base/panic.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace tolvane {
namespace {

// Holds copies, because the message in a PanicInfo is a view of text that lives only while
// report_panic runs.
struct Seen {
  std::string message, file;
  unsigned line = 0;
  bool has_text = false;
};

// Reports `error` through a recording hook; the previous hook is back afterwards.
Seen report(std::exception_ptr error) {
  Seen seen;
  PanicHook previous = set_panic_hook([&](const PanicInfo& info) {
    seen = {std::string(info.message), std::string(info.file), info.line, info.has_text};
  });
  report_panic(error);
  // The hook refers to the local `seen`, so it has to be replaced before this function returns.
  set_panic_hook(std::move(previous));
  return seen;
}

// Throws a copy and catches it at once to obtain an exception_ptr. T is the type thrown, so
// `<const char*>` with nullptr makes a null C string.
template <class T>
std::exception_ptr thrown(T value) {
  try {
    throw value;
  } catch (...) {
    return std::current_exception();
  }
}

TEST(PanicReport, EachPayloadKindGivesItsTextOrNone) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::string message;
    bool has_text;
  } cases[] = {
      {"std::exception", thrown(std::runtime_error("boom")), "boom", true},
      {"std::string", thrown(std::string("text")), "text", true},
      {"const char*", thrown<const char*>("chars"), "chars", true},
      {"null const char*", thrown<const char*>(nullptr), "", true},
      {"int", thrown(42), "", false},
      {"no exception", nullptr, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen = report(c.error);
    EXPECT_EQ(seen.message, c.message);
    // The null C string and the int both give an empty message; this flag is what tells them
    // apart.
    EXPECT_EQ(seen.has_text, c.has_text);
    // Only a Panic knows where it was raised; the boundary's own place would mislead.
    EXPECT_EQ(seen.file, "<unknown>");
    EXPECT_EQ(seen.line, 0u);
  }
}

TEST(PanicReport, APanicCarriesWhereItWasRaised) {
  std::exception_ptr error;
  // The + 2 leads from this line to the `panic` call, whose default argument records the line of
  // the call. Adding or removing a line between the two breaks the comparison below.
  const unsigned raised_at = std::source_location::current().line() + 2;
  try {
    panic("bad state");
  } catch (...) {
    error = std::current_exception();
  }
  Seen seen = report(error);
  EXPECT_EQ(seen.message, "bad state");
  EXPECT_TRUE(seen.has_text);
  EXPECT_EQ(seen.line, raised_at);
  EXPECT_NE(seen.file.find("panic_test.cc"), std::string::npos) << seen.file;
}

TEST(PanicReportDeathTest, TerminateReportsTheExceptionInFlightAndEndsWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto foreign = [] {
    install_panic_terminate_handler();
    try {
      throw std::runtime_error("escaped");
    } catch (...) {
      // Called inside the catch block, while std::current_exception still returns the exception;
      // once the block is left, the handler would find none to report.
      std::terminate();
    }
  };
  EXPECT_EXIT(foreign(), ::testing::ExitedWithCode(101), "thread '[^']*' panicked at <unknown>:0: escaped");
  auto unknown = [] {
    install_panic_terminate_handler();
    try {
      throw 7;
    } catch (...) {
      std::terminate();
    }
  };
  // An int carries no text, so the standard-error report falls back to its fixed wording, while
  // the exit code stays the same.
  EXPECT_EXIT(unknown(), ::testing::ExitedWithCode(101), "panicked at <unknown>:0: Unknown panic payload");
}

}  // namespace
}  // namespace tolvane
