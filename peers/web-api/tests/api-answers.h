// A stand-in web API on one serving port, called directly: its actions by GET or POST, its test
// routes, and a sign-in with the seeded accounts' password; each answer's body as JSON.
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "peers/web-api/web-api.h"

namespace tolvane::peers::web_api::testing {

struct ApiAnswers : ::testing::Test {
  static constexpr std::uint16_t kPort = 4101;
  WebApi api{{{kPort, PortRole::Serves}}};

  Json get(const std::string& query, const std::string& auth = "") {
    Request r{.method = "GET", .target = "/v2/api.php?_action=" + query, .authorization = auth, .has_authorization = !auth.empty()};
    return Json::parse(api.answer(kPort, r).body);
  }
  Json post(const std::string& action, const std::string& form, const std::string& auth) {
    Request r{.method = "POST", .target = "/v2/api.php?_action=" + action, .body = form, .authorization = auth,
              .content_type = "application/x-www-form-urlencoded", .has_authorization = true};
    return Json::parse(api.answer(kPort, r).body);
  }
  Json test(const std::string& path, const Json& body) {
    Request r{.method = "POST", .target = path, .body = body.dump()};
    return Json::parse(api.answer(kPort, r).body);
  }
  // The authorization value, or "" when the sign-in is refused.
  std::string sign_in(const std::string& email, const std::string& password = WebApi::kPassword) {
    Json answer = post("passport_login", "email=" + email + "&password=" + password, "");
    return answer["data"].is_object() ? answer["data"].value("api_auth", "") : "";
  }
};

}  // namespace tolvane::peers::web_api::testing
