// fmt's formatting core is compiled once, in libfmt. fmt 9 declares it nowhere as such, so every
// translation unit that formats through it (spdlog's calls, fmt::format_to) instantiated and
// compiled it again, with every argument type's writer: a tenth of the objects of the sanitizer
// build. The build includes this before every source (cmake/KestroBuild.cmake).
#pragma once

#include <fmt/format.h>

#if FMT_VERSION >= 90000 && FMT_VERSION < 100000 && !defined(FMT_HEADER_ONLY)
FMT_BEGIN_NAMESPACE
namespace detail {
extern template FMT_API void vformat_to<char>(buffer<char>&, basic_string_view<char>,
                                              basic_format_args<FMT_BUFFER_CONTEXT(char)>,
                                              locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
#endif
