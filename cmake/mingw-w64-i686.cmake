# Cross-compiling for 32-bit Windows with MinGW-w64 (Debian: g++-mingw-w64-i686,
# mingw-w64-tools), for machine-controller PCs whose pendant drivers exist
# only for 32-bit Windows. Used by the "mingw32" preset.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(ZEL_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
