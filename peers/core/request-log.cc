#include "peers/core/request-log.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace tolvane::peers::core {

nlohmann::json header_pairs(const transport::Request& req) {
  nlohmann::json headers = nlohmann::json::array();
  for (const auto& f : req.fields) headers.push_back(nlohmann::json::array({f.name, f.value}));
  return headers;
}

void append_json_line(const std::filesystem::path& file, const nlohmann::json& line) {
  std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

}  // namespace tolvane::peers::core
