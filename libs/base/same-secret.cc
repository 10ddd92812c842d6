#include "libs/base/same-secret.h"

namespace tolvane {

bool same_secret(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  // Every byte is looked at, and the volatile sum keeps the compiler from stopping at the first
  // difference.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < given.size(); ++i)
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(expected[i])));
  return diff == 0;
}

}  // namespace tolvane
