# The part of the MinGW-w64 cross toolchains that does not depend on the
# target: the including file sets CMAKE_SYSTEM_PROCESSOR and ZEL_MINGW_TRIPLE.
set(CMAKE_SYSTEM_NAME Windows)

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
# Release binaries carry no symbol tables.
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")
