// Every test program runs in folders of its own, whatever the caller's environment holds: before
// the first test it points HOME, the XDG folders, the runtime folder, TMPDIR and the program's lock,
// temporary and service-manager folders at a fresh folder of its own, and drops a caller's socket
// folder and process list (the machine's own is read), so a test, and every program it starts,
// never writes into the caller's configuration or meets another run's lock. A program that cannot
// make these folders stops before its first test, with a line saying why. After every test it
// puts the whole process environment back as the test found it, so a variable one test set never
// moves the next test's programs elsewhere. Every test program links this (cmake/Tolvane.cmake);
// nothing calls it.
//
// A wrapper that has already made some of these folders private for the test (a private session
// bus whose services read the same configuration folder) names them, colon-separated, in
// TOLVANE_TEST_FOLDERS_GIVEN; those are kept as given.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tolvane::test_support {

// The variables a test program owns, each with the folder below its own root that it gets; an
// empty folder name means the variable is removed (the program then derives it from the others).
[[nodiscard]] const std::vector<std::pair<std::string, std::string>>& owned_folder_variables();

// The folder that holds this test program's own folders, or empty before the first test.
[[nodiscard]] const std::filesystem::path& own_environment_root();

// Whether `variable` names the folder the program gave it, rather than one a test chose (a test's
// temporary folder lies below the program's own temporary folder, so a prefix does not tell).
[[nodiscard]] bool holds_own_folder(const std::string& variable);

}  // namespace tolvane::test_support
