// fmt's format.h as the tree includes it (`#include <fmt/format.h>`): the library's own header, then
// its formatting engine for char declared as instantiated in the shared library, which exports it.
// fmt 9 declares no such instance itself, so every source that formats into a std::string
// (`fmt::format_to(std::back_inserter(s), …)`, the logging macros) compiled the whole engine again,
// floating-point output included: about a third of a small library batch's code at -Og.
//
// Every target that links fmt::fmt sees this header first (cmake/Dependencies.cmake).
#pragma once

#include_next <fmt/format.h>

#if FMT_VERSION >= 90000 && FMT_VERSION < 100000 && !defined(FMT_HEADER_ONLY)
FMT_BEGIN_NAMESPACE
namespace detail {
extern template FMT_API void vformat_to<char>(buffer<char>&, basic_string_view<char>,
                                              basic_format_args<FMT_BUFFER_CONTEXT(char)>, locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
#endif
