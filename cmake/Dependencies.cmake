# Third-party libraries, found through pkg-config or their CMake packages.
if(WIN32)
  # The Windows build: static libraries and Debian's headers in one prefix (toolchain file).
  include(${CMAKE_CURRENT_LIST_DIR}/WindowsDependencies.cmake)
else()
  find_package(PkgConfig REQUIRED)
  find_package(Threads REQUIRED)
  find_package(OpenSSL 3 REQUIRED)
  find_package(fmt REQUIRED)
  find_package(spdlog REQUIRED)
  find_package(nlohmann_json 3 REQUIRED)
  pkg_check_modules(PCSC REQUIRED IMPORTED_TARGET libpcsclite)
  pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
endif()
# toml++: Debian's shared library, or the same headers compiled into our own code
# (PN_TOMLPP_HEADER_ONLY), so that the sanitizer and fuzz trees instrument the parser too and a
# cross build needs no library. Targets link pn_tomlplusplus.
if(PN_FUZZ OR NOT PN_SANITIZE MATCHES "^(OFF|off|false|no|0|)$" OR CMAKE_CROSSCOMPILING)
  set(pn_tomlpp_header_only_default ON)
else()
  set(pn_tomlpp_header_only_default OFF)
endif()
option(PN_TOMLPP_HEADER_ONLY "Compile toml++ from its headers (TOML_HEADER_ONLY=1)"
  ${pn_tomlpp_header_only_default})
add_library(pn_tomlplusplus INTERFACE)
if(PN_TOMLPP_HEADER_ONLY)
  find_path(PN_TOMLPP_INCLUDE_DIR toml++/toml.h REQUIRED)
  target_include_directories(pn_tomlplusplus SYSTEM INTERFACE ${PN_TOMLPP_INCLUDE_DIR})
  target_compile_definitions(pn_tomlplusplus INTERFACE TOML_HEADER_ONLY=1)
  # toml++ 3.3 reaches __builtin_unreachable() in its generated is_non_ascii_horizontal_whitespace
  # for U+00A1..U+0499, U+2C5E..U+2FFF, U+3001..U+3057 and U+FB26..U+FEFE wherever it looks for a
  # blank (e.g. "\u00e9 = 1"), a defect of its own that UBSan would report for such files. Only that check is dropped, and only
  # where it must be: clang skips it in that one header (scripts/sanitizers/ubsan-ignorelist.txt);
  # GCC has no ignore list, so the sources that compile the parser go without the unreachable
  # check (pn-dev-station/CMakeLists.txt; they have no unreachable point of their own).
  set(PN_TOMLPP_SKIP_UNREACHABLE_CHECK OFF)
  if(pn_sanitize_flags MATCHES "undefined")
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
      target_compile_options(pn_tomlplusplus INTERFACE
        -fsanitize-ignorelist=${CMAKE_SOURCE_DIR}/scripts/sanitizers/ubsan-ignorelist.txt)
    else()
      set(PN_TOMLPP_SKIP_UNREACHABLE_CHECK ON)
    endif()
  endif()
else()
  pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
  target_link_libraries(pn_tomlplusplus INTERFACE PkgConfig::TOMLPP)
endif()
if(PN_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(PN_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
