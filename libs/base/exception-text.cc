/*
 * Rethrows the exception to sort it by type; a null pointer skips the rethrow, which would be
 * undefined, and yields nullopt.
 */
#include "libs/base/exception-text.h"

namespace tolvane {

std::optional<std::string> exception_text(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "";
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace tolvane
