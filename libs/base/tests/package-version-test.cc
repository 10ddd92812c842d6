#include "libs/base/package-version.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

// The release's package version reaches the code from CMake's project version alone.
TEST(LayoutVersion, PackageVersionIsTheProjectVersion) { EXPECT_EQ(kPackageVersion, "2.0.0"); }

}  // namespace
}  // namespace tolvane
