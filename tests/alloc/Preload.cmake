# The allocation counter as a preloaded library (AllocationPreload.cpp), used
# by the posix key-path test and by zel-latency --count-allocations.
include_guard(GLOBAL)
if(ZEL_PLATFORM STREQUAL "posix" AND ZEL_SANITIZE STREQUAL "")
  add_library(zel_alloc_count MODULE
    ${CMAKE_SOURCE_DIR}/tests/alloc/AllocationCounter.cpp
    ${CMAKE_SOURCE_DIR}/tests/alloc/AllocationPreload.cpp)
  target_include_directories(zel_alloc_count PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(zel_alloc_count PRIVATE ZEL_ALLOC_PRELOAD)
  set_target_properties(zel_alloc_count PROPERTIES PREFIX "lib" OUTPUT_NAME zel_alloc_count
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/alloc)
endif()
