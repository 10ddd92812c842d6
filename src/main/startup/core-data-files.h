// The core's data files in the application home, where the core reads them: the copies the
// installed program carries are placed at the first start and replace older ones afterwards, so an
// update of the program updates the core's data too, while a newer file the core or the user put in
// the home stays.
#pragma once

#include <array>
#include <string_view>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"
#include "src/utils/dirs.h"

namespace tolvane::main::startup {

// In the order they are handled; no other file is copied.
inline constexpr std::array<std::string_view, 4> kCoreDataFiles = {"Country.mmdb", "ASN.mmdb", "geoip.dat",
                                                                   "geosite.dat"};

// Copies each data file of the resource folder that is missing in the home, or whose installed copy
// was modified later; a file the resources lack is passed over, a failed copy only logged. The
// resource folder is what `resources_dir` answers. Fails only when the home or the resource folder
// cannot be determined.
[[nodiscard]] runtime::Task<Status> copy_core_data_files(utils::dirs::ResourceResolver resources_dir);

}  // namespace tolvane::main::startup
