// The JSON instances every other source only declares (include/nlohmann/json.hpp).
#define TOLVANE_JSON_INSTANTIATE
#include <nlohmann/json.hpp>
