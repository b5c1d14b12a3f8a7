# Checks that the core's layers include one way, downward only, and that the
# core includes no operating-system header:
#
#   service/ -> link/, keys/, net/, common/
#   link/    -> net/, common/
#   net/     -> common/
#   keys/    -> common/
#   common/  -> (nothing of the core)
#
# and every layer -> platform/ (the facility headers only, not win32/, posix/
# or sim/), resources/ and the standard C++ library.
#
#   cmake -DSOURCE_DIR=<repository> -P CheckLayers.cmake
cmake_minimum_required(VERSION 3.20)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()

set(allowed_service service link keys net common)
set(allowed_link link net common)
set(allowed_net net common)
set(allowed_keys keys common)
set(allowed_common common)

set(problems "")
foreach(layer service link net keys common)
  file(GLOB files ${SOURCE_DIR}/${layer}/*.h ${SOURCE_DIR}/${layer}/*.cpp)
  foreach(file ${files})
    file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include")
    file(RELATIVE_PATH name ${SOURCE_DIR} ${file})
    foreach(line ${includes})
      if(line MATCHES "<([^>]*)>")
        set(header ${CMAKE_MATCH_1})
        # The standard C++ headers' names have neither a suffix nor a folder.
        if(NOT header MATCHES "^[a-z_]+$")
          string(APPEND problems "  ${name}: system header <${header}>\n")
        endif()
      elseif(line MATCHES "\"([^\"/]+)/([^\"]*)\"")
        set(target ${CMAKE_MATCH_1})
        set(rest ${CMAKE_MATCH_2})
        if(target STREQUAL "platform")
          if(rest MATCHES "/")
            string(APPEND problems "  ${name}: platform implementation \"platform/${rest}\"\n")
          endif()
        elseif(target STREQUAL "resources")
        elseif(NOT target IN_LIST allowed_${layer})
          string(APPEND problems "  ${name}: ${layer}/ includes ${target}/ (\"${target}/${rest}\")\n")
        endif()
      elseif(line MATCHES "\"([^\"]*)\"")
        string(APPEND problems "  ${name}: include without its folder \"${CMAKE_MATCH_1}\"\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(problems)
  message(FATAL_ERROR "The core's layers are crossed:\n${problems}")
endif()
message(STATUS "core layers: every include goes downward")
