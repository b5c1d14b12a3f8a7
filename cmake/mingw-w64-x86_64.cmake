# Cross-compiling for 64-bit Windows with MinGW-w64 (Debian: g++-mingw-w64-x86-64,
# mingw-w64-tools). Used by the "mingw" preset.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZEL_MINGW_TRIPLE x86_64-w64-mingw32)

# Prefer the posix thread model: it offers the whole of <thread> and <mutex>
# with GCC 12, and -static links its winpthread statically, so the exe still
# needs no DLL beyond the system's.
find_program(ZEL_MINGW_CXX NAMES ${ZEL_MINGW_TRIPLE}-g++-posix ${ZEL_MINGW_TRIPLE}-g++ REQUIRED)
find_program(ZEL_MINGW_CC NAMES ${ZEL_MINGW_TRIPLE}-gcc-posix ${ZEL_MINGW_TRIPLE}-gcc REQUIRED)
set(CMAKE_C_COMPILER ${ZEL_MINGW_CC})
set(CMAKE_CXX_COMPILER ${ZEL_MINGW_CXX})
find_program(CMAKE_RC_COMPILER NAMES ${ZEL_MINGW_TRIPLE}-windres REQUIRED)
find_program(ZEL_MESSAGE_COMPILER NAMES ${ZEL_MINGW_TRIPLE}-windmc REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${ZEL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# A bare Windows has no libgcc, libstdc++ or winpthread DLLs: link them in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

