// The text a thrown value carries, for reports of exceptions caught where nothing else is known of
// them: a std::exception's what(), or a thrown std::string or C string (a null one as empty text).
#pragma once

#include <exception>
#include <optional>
#include <string>

namespace tolvane {

// nullopt for any other payload, and for no exception at all.
[[nodiscard]] std::optional<std::string> exception_text(std::exception_ptr error);

}  // namespace tolvane
