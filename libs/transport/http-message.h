// HTTP/1.1 requests and responses as plain values, so that servers and clients exchange messages
// without seeing the parser that frames them.
//
// Fields keep their order and their spelling; names are compared without regard to case, as on the
// wire. A message read from a peer has `keep_alive` filled from its version and Connection field;
// one being sent applies `keep_alive` to that field only when it is set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::transport {

class Fields {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // The first field of that name, or nothing.
  [[nodiscard]] std::optional<std::string_view> find(std::string_view name) const;
  // The first field's value, or "" when there is none.
  [[nodiscard]] std::string_view value(std::string_view name) const { return find(name).value_or(""); }
  [[nodiscard]] bool contains(std::string_view name) const { return find(name).has_value(); }
  // Replaces every field of that name with one.
  void set(std::string_view name, std::string value);
  // Adds a field after the others, beside any of the same name (Set-Cookie).
  void add(std::string name, std::string value) { fields_.push_back({std::move(name), std::move(value)}); }
  void erase(std::string_view name);

  [[nodiscard]] const std::vector<Field>& all() const { return fields_; }
  [[nodiscard]] auto begin() const { return fields_.begin(); }
  [[nodiscard]] auto end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

struct Request {
  std::string method = "GET";
  std::string target = "/";  // path and query as sent
  unsigned version = 11;     // 10 or 11
  Fields fields;
  std::string body;
  std::optional<bool> keep_alive;
  // Read: whether it asks for a WebSocket. Sent: ignored.
  bool websocket_upgrade = false;
  // Sent: Content-Length (or its absence) made to fit the body. Off to forward the fields as they came.
  bool fit_length = true;

  // The target without its query.
  [[nodiscard]] std::string_view path() const { return std::string_view(target).substr(0, target.find('?')); }
};

struct Response {
  unsigned status = 200;
  std::string reason;  // read: as the peer sent it; sent: the standard text when empty
  unsigned version = 11;
  Fields fields;
  std::string body;
  std::optional<bool> keep_alive;
  // Sent: Content-Length made to fit the body; off for the answer to HEAD, whose length is the resource's.
  bool fit_length = true;
};

// Case-insensitive comparison of field names and tokens.
[[nodiscard]] bool same_name(std::string_view a, std::string_view b);

}  // namespace tolvane::transport
