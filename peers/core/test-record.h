// What the stand-in core was asked while it ran, for the tests that drive a client against it: every
// stream that opened (its kind, the log level it asked for, whether it is still open), and a way to
// break all open streams at once, as a core that dies or a dropped link would.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "peers/core/yaml-tree.h"

namespace tolvane::peers::core {

class TestRecord {
 public:
  // Records a stream that opened; `cut` ends it without a close handshake, after a frame the client
  // cannot read when its argument is true. Answers its number.
  std::uint64_t opened(std::string kind, std::string level, std::function<void(bool garbled)> cut);
  void closed(std::uint64_t id);
  // Cuts every open stream, each after a garbled frame when `garbled`; answers how many there were.
  std::size_t break_all(bool garbled = false);

  // {"streams": [{"id", "kind", "level", "open"}…], "levels": the log levels asked, in order}.
  [[nodiscard]] Json json() const;

 private:
  struct Stream {
    std::uint64_t id = 0;
    std::string kind;
    std::string level;
    bool open = true;
  };
  std::vector<Stream> streams_;
  std::map<std::uint64_t, std::function<void(bool)>> cuts_;
  std::uint64_t next_ = 1;
};

}  // namespace tolvane::peers::core
