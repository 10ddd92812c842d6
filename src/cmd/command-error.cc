/*
 * Builds the error values that page commands are rejected with and turns them into JSON. The
 * builders leave the operation empty, so a caller that knows it sets it afterwards. On the way
 * out, an error is written as text and parsed back into plain JSON.
 */
#include "src/cmd/command-error.h"

#include "src/utils/sysproxy-error.h"

namespace tolvane::cmd {

CommandError CommandError::with_code(std::string_view code, const Error& failure) {
  return CommandError{std::string(code), failure.full(), std::nullopt};
}

CommandError CommandError::from_error(const Error& failure) { return CommandError{std::nullopt, failure.full(), std::nullopt}; }

CommandError CommandError::from_text(std::string detail) { return CommandError{std::nullopt, std::move(detail), std::nullopt}; }

nlohmann::ordered_json CommandError::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (code) out["code"] = *code;
  out["detail"] = detail;
  if (operation) out["operation"] = std::string(notify::system_proxy_operation_name(*operation));
  return out;
}

nlohmann::json CommandError::to_error_answer(CommandError error) {
  try {
    // Checked now, so that a text the writer refuses (not UTF-8) fails here and not in the bridge.
    std::string text = error.to_json().dump();
    // Plain nlohmann JSON sorts its keys, and code, detail, operation is already alphabetical, so
    // the order survives the parse.
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // The rejection is then a bare string, not an object with a detail.
    return nlohmann::json(std::string(e.what()));
  }
}

CommandError error_code_of(const Error& failure, std::string_view default_code) {
  // A system-proxy code found in the failure wins over the caller's default.
  if (auto code = utils::sysproxy_code_of(failure)) return CommandError::with_code(*code, failure);
  return CommandError::with_code(default_code, failure);
}

CommandError sysproxy_code_or_none(const Error& failure) {
  if (auto code = utils::sysproxy_code_of(failure)) return CommandError::with_code(*code, failure);
  return CommandError{std::nullopt, failure.full(), std::nullopt};
}

}  // namespace tolvane::cmd
