# The third-party libraries of the Windows build: static libraries built by
# scripts/setup-windows.sh into PN_WINDEPS_PREFIX, and the header-only libraries copied there from
# Debian's headers. The targets carry the names the Linux build gets from its packages, so the
# project's own CMake files are the same for both.
if(NOT PN_WINDEPS_PREFIX OR NOT EXISTS ${PN_WINDEPS_PREFIX}/.pn-windeps)
  message(FATAL_ERROR "PN_WINDEPS_PREFIX (${PN_WINDEPS_PREFIX}) holds no Windows dependencies: "
                      "run scripts/setup-windows.sh")
endif()
set(pn_windeps_include ${PN_WINDEPS_PREFIX}/include)

# Windows 10 API; no min/max macros from <windows.h>; gmtime_r from mingw-w64's <time.h> (over
# the thread-safe _gmtime64_s).
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX
  _POSIX_THREAD_SAFE_FUNCTIONS=200112L
  CURL_STATICLIB)

# Everything is linked in: the programs run from their folder with Windows' own DLLs only.
add_link_options(-static)

find_package(Threads REQUIRED)

set(OPENSSL_USE_STATIC_LIBS ON)
set(OPENSSL_ROOT_DIR ${PN_WINDEPS_PREFIX})
find_package(OpenSSL 3 REQUIRED)
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY
  INTERFACE_LINK_LIBRARIES ws2_32 crypt32 advapi32 user32 bcrypt)

find_package(CURL CONFIG REQUIRED)
add_library(PkgConfig::CURL INTERFACE IMPORTED)
target_link_libraries(PkgConfig::CURL INTERFACE CURL::libcurl OpenSSL::SSL OpenSSL::Crypto)

function(pn_header_only_target name)
  add_library(${name} INTERFACE IMPORTED)
  set_target_properties(${name} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${pn_windeps_include}
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${pn_windeps_include})
  if(ARGN)
    set_target_properties(${name} PROPERTIES INTERFACE_COMPILE_DEFINITIONS "${ARGN}")
  endif()
endfunction()
pn_header_only_target(fmt::fmt FMT_HEADER_ONLY=1)
pn_header_only_target(spdlog::spdlog SPDLOG_HEADER_ONLY=1 SPDLOG_FMT_EXTERNAL=1)
target_link_libraries(spdlog::spdlog INTERFACE fmt::fmt)
pn_header_only_target(nlohmann_json::nlohmann_json)

# The window: Dear ImGui with its GLFW and OpenGL 3 backends, GLFW, and Windows' OpenGL.
find_library(PN_IMGUI_LIBRARY imgui REQUIRED)
find_package(glfw3 CONFIG REQUIRED)
add_library(PkgConfig::IMGUI INTERFACE IMPORTED)
set_target_properties(PkgConfig::IMGUI PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${pn_windeps_include}/imgui
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${pn_windeps_include}/imgui)
target_link_libraries(PkgConfig::IMGUI INTERFACE ${PN_IMGUI_LIBRARY} glfw opengl32 gdi32 imm32)
