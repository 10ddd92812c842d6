#include "libs/base/error.h"

namespace tolvane {

std::string Error::full() const {
  std::string out;
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

std::string Error::log_text() const {
  std::string out = message();
  if (chain_.size() > 1) {
    out += "\n\nCaused by:";
    for (size_t i = 1; i < chain_.size(); ++i) {
      out += "\n    ";
      if (chain_.size() > 2) out += std::to_string(i - 1) + ": ";
      out += chain_[i];
    }
  }
  return out;
}

}  // namespace tolvane
