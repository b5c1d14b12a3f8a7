# Preloaded libraries of the posix key-path test and zel-latency: the
# allocation counter (AllocationPreload.cpp, for --count-allocations) and the
# uinput device's stand-in (tests/support/UinputStandIn.cpp, for
# --uinput-standin), both in the build's tests/alloc.
include_guard(GLOBAL)
if(ZEL_PLATFORM STREQUAL "posix" AND ZEL_SANITIZE STREQUAL "")
  add_library(zel_alloc_count MODULE
    ${CMAKE_SOURCE_DIR}/tests/alloc/AllocationCounter.cpp
    ${CMAKE_SOURCE_DIR}/tests/alloc/AllocationPreload.cpp)
  target_include_directories(zel_alloc_count PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(zel_alloc_count PRIVATE ZEL_ALLOC_PRELOAD)
  set_target_properties(zel_alloc_count PROPERTIES PREFIX "lib" OUTPUT_NAME zel_alloc_count
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/alloc)
  add_library(zel_uinput_standin MODULE ${CMAKE_SOURCE_DIR}/tests/support/UinputStandIn.cpp)
  target_link_libraries(zel_uinput_standin PRIVATE ${CMAKE_DL_LIBS})
  set_target_properties(zel_uinput_standin PROPERTIES PREFIX "lib" OUTPUT_NAME zel_uinput_standin
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/alloc)
endif()
