# Debian's hardening flags, as dpkg-buildflags gives them with hardening=+all:
# stack protector (strong), _FORTIFY_SOURCE=2 with format checks, PIE, and
# RELRO with BIND_NOW. On in the release preset, which builds the packages.
option(ZEL_HARDENING "Build with the hardening flags of Debian's dpkg-buildflags" OFF)
if(NOT ZEL_HARDENING OR MSVC OR NOT ZEL_PLATFORM STREQUAL "posix")
  return()
endif()

# _FORTIFY_SOURCE needs the optimiser; a build without it gets the rest.
add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security
                    "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
add_link_options(-Wl,-z,relro -Wl,-z,now)

include(CheckPIESupported)
check_pie_supported(OUTPUT_VARIABLE pie_message LANGUAGES C CXX)
if(NOT CMAKE_CXX_LINK_PIE_SUPPORTED)
  message(FATAL_ERROR "ZEL_HARDENING: the toolchain cannot link position-independent executables: ${pie_message}")
endif()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
