# Every outside library the project links, found once here; targets link the imported names.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
# Headers only (libboost1.81-dev): no Boost library is linked.
find_package(Boost 1.81 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(GTest REQUIRED)
# Tests build deflate streams of huge pictures piece by piece.
find_package(ZLIB REQUIRED)

pkg_check_modules(YAML REQUIRED IMPORTED_TARGET GLOBAL yaml-0.1)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET GLOBAL libbrotlienc libbrotlidec)
pkg_check_modules(JSC REQUIRED IMPORTED_TARGET GLOBAL javascriptcoregtk-4.1)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET GLOBAL webkit2gtk-4.1)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET GLOBAL gtk+-3.0)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET GLOBAL x11)
# GLib's markup reader (the stand-in task scheduler) and gdk-pixbuf (the icon decoder); both come with GTK.
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET GLOBAL glib-2.0)
# GSettings: the desktop's proxy settings (platform/internet-settings).
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET GLOBAL gio-2.0)
pkg_check_modules(PIXBUF REQUIRED IMPORTED_TARGET GLOBAL gdk-pixbuf-2.0)
# Backup archives (libzip; its zstd entries read with libzstd) and the WebDAV client's XML replies.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET GLOBAL libzip)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET GLOBAL libzstd)
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET GLOBAL pugixml)
# The streaming checks: legacy page charsets (ICU's converters) and the local time of a check (the date
# library's time zones over the system's zoneinfo).
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET GLOBAL icu-uc)
find_package(date CONFIG REQUIRED)
# The ISO 3166-1 country table (iso-codes), from which the region flags' lookups are generated.
find_file(ISO_3166_1_JSON iso_3166-1.json PATHS /usr/share/iso-codes/json NO_DEFAULT_PATH REQUIRED)
# Ed25519 and BLAKE2b of the minisign signature checks (libs/minisign).
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET GLOBAL libsodium)

# The JSON types and fmt's formatting engine are compiled once (libs/instances): a source that includes
# <nlohmann/json.hpp> or <fmt/format.h> through these targets reads the headers of libs/instances/include
# first, which declare the instances, and the JSON ones are linked with the target.
set_property(TARGET nlohmann_json::nlohmann_json APPEND PROPERTY
  INTERFACE_INCLUDE_DIRECTORIES ${CMAKE_SOURCE_DIR}/libs/instances/include)
set_property(TARGET nlohmann_json::nlohmann_json APPEND PROPERTY INTERFACE_LINK_LIBRARIES tolvane_json_instances)
set_property(TARGET fmt::fmt APPEND PROPERTY INTERFACE_INCLUDE_DIRECTORIES ${CMAKE_SOURCE_DIR}/libs/instances/include)
