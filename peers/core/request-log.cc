#include "peers/core/request-log.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace tolvane::peers::core {

void append_request_line(const std::filesystem::path& file, const transport::Request& req) {
  using Json = nlohmann::json;
  Json headers = Json::array();
  for (const auto& f : req.fields) headers.push_back(Json::array({f.name, f.value}));
  Json line{{"method", req.method}, {"target", req.target}, {"headers", std::move(headers)}, {"body", req.body}};
  std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

}  // namespace tolvane::peers::core
