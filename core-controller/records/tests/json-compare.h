// Compares a record's written JSON with the expected fixture text.
//
// Listed keys come out in a fixed order, but the maps the records keep unordered do not: the entries of
// `other_fields`/`other_keys` (the tail of a record object, after its listed keys) and the objects that
// are pure maps (`proxies`, `providers`, `extra`, `users`). So objects are compared in order up to the
// first difference and the rest as a multiset of members; objects under one of the map keys are compared
// as multisets throughout. Duplicate keys are kept, since a written record may carry a key twice.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::core_controller::testing {

// Empty when equal, else a short description of the first difference.
std::string compare_json(std::string_view expected, std::string_view actual,
                         const std::set<std::string>& map_keys = {"proxies", "providers", "extra", "users"});

// Reads a fixture from core-controller/records/tests/fixtures.
std::string read_fixture(std::string_view name);

}  // namespace tolvane::core_controller::testing
