/*
 * Turns a received request into one line of JSON and appends it to a log file.
 */
#include "peers/core/request-log.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <fmt/format.h>

namespace tolvane::peers::core {

// Pairs instead of an object keep the order and any repeated names.
nlohmann::json header_pairs(const transport::Request& req) {
  nlohmann::json headers = nlohmann::json::array();
  for (const auto& f : req.fields) headers.push_back(nlohmann::json::array({f.name, f.value}));
  return headers;
}

void append_json_line(const std::filesystem::path& file, const nlohmann::json& line) {
  // Bodies may hold bytes that are not UTF-8, on which dump would throw by default; replace puts
  // U+FFFD in their place.
  std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

void append_request_line(const std::filesystem::path& file, const transport::Request& req) {
  // The version is one number, major times ten plus minor: 11 is written as "HTTP/1.1".
  std::string line = fmt::format("{} {} HTTP/{}.{}", req.method, req.target, req.version / 10, req.version % 10);
  append_json_line(file, nlohmann::json{{"line", std::move(line)},
                                        {"method", req.method},
                                        {"target", req.target},
                                        {"headers", header_pairs(req)},
                                        {"body", req.body}});
}

}  // namespace tolvane::peers::core
