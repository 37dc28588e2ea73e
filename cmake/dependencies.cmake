set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
if(CORVANE_STATIC_DEPS)
  set(Boost_USE_STATIC_LIBS ON)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
endif()
find_package(Boost 1.81 EXACT REQUIRED COMPONENTS json url)
if(CORVANE_STATIC_DEPS)
  # fmt and spdlog have no static archives: they are used header-only. Both are in the
  # precompiled header (src/corvane/pch.hpp), which keeps the compile time in check.
  add_library(fmt::fmt INTERFACE IMPORTED)
  set_target_properties(fmt::fmt PROPERTIES INTERFACE_COMPILE_DEFINITIONS "FMT_HEADER_ONLY=1")
  add_library(spdlog::spdlog INTERFACE IMPORTED)
  set_target_properties(spdlog::spdlog PROPERTIES
    INTERFACE_COMPILE_DEFINITIONS "SPDLOG_HEADER_ONLY;SPDLOG_FMT_EXTERNAL"
    INTERFACE_LINK_LIBRARIES "fmt::fmt;Threads::Threads")
else()
  find_package(fmt REQUIRED)
  find_package(spdlog REQUIRED)
endif()
# libcurl is not linked: net/http_client.cpp loads it by its soname on the first request. The
# build takes only its headers, which is all that CURL::libcurl stands for here.
find_path(CURL_INCLUDE_DIR curl/curl.h REQUIRED)
add_library(CURL::libcurl INTERFACE IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${CURL_INCLUDE_DIR}"
                                               INTERFACE_LINK_LIBRARIES "${CMAKE_DL_LIBS}")
find_package(OpenSSL REQUIRED)
find_package(CLI11 REQUIRED)
# Howard Hinnant's date/tz, built by Debian on the system's zone database (USE_OS_TZDB).
find_package(date CONFIG REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
pkg_check_modules(LIBEDIT REQUIRED IMPORTED_TARGET libedit)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
# Knowledge bases. poppler is used only by the PDF module that the extracting child loads;
# libzip (no static archive) is opened at run time, on the first Office document.
pkg_check_modules(POPPLER_CPP REQUIRED IMPORTED_TARGET poppler-cpp)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
# The name to load libzip by (its soname, e.g. libzip.so.4), read from the library pkg-config found.
find_library(CORVANE_LIBZIP_LIBRARY NAMES zip HINTS ${LIBZIP_LIBRARY_DIRS} REQUIRED)
get_filename_component(_corvane_libzip_real "${CORVANE_LIBZIP_LIBRARY}" REALPATH)
get_filename_component(_corvane_libzip_name "${_corvane_libzip_real}" NAME)
string(REGEX MATCH "^libzip\\.so\\.[0-9]+" CORVANE_LIBZIP_SONAME "${_corvane_libzip_name}")
if(NOT CORVANE_LIBZIP_SONAME)
  message(FATAL_ERROR "cannot tell libzip's soname from ${_corvane_libzip_real}")
endif()
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)
pkg_check_modules(UCHARDET REQUIRED IMPORTED_TARGET uchardet)
find_path(HNSWLIB_INCLUDE_DIR hnswlib/hnswlib.h REQUIRED)

# corvane_use_archives(<imported target> <library>...): links the target's static archives
# lib<library>.a, in the order given, instead of the shared libraries pkg-config named.
function(corvane_use_archives target)
  set(archives)
  foreach(name ${ARGN})
    find_library(CORVANE_ARCHIVE_${name} NAMES lib${name}.a REQUIRED)
    list(APPEND archives ${CORVANE_ARCHIVE_${name}})
  endforeach()
  set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES ${archives})
endfunction()

if(CORVANE_STATIC_DEPS)
  corvane_use_archives(PkgConfig::UTF8PROC utf8proc)
  corvane_use_archives(PkgConfig::PCRE2 pcre2-8)
  corvane_use_archives(PkgConfig::GUMBO gumbo)
  corvane_use_archives(PkgConfig::SQLITE3 sqlite3)
  corvane_use_archives(PkgConfig::PUGIXML pugixml)
  corvane_use_archives(PkgConfig::UCHARDET uchardet)
  # libedit needs terminfo (ncurses) and libbsd, which needs libmd.
  corvane_use_archives(PkgConfig::LIBEDIT edit tinfo bsd md)
endif()

# Asio: coroutines, no deprecated API, one shared definition set everywhere.
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT BOOST_JSON_NO_LIB
                        SPDLOG_FMT_EXTERNAL)
if(NOT CORVANE_STATIC_DEPS)
  add_compile_definitions(SPDLOG_COMPILED_LIB)
endif()
