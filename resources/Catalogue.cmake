# The Windows message table source (messages.mc for windmc), generated from
# the one event catalogue, resources/EventCatalogue.def.
#
# In a project:   include(resources/Catalogue.cmake)
#                 zel_add_message_catalogue(<output .mc path>)
#   adds a build-time rule that writes the .mc whenever the catalogue changes;
#   list the output among a target's sources (or DEPENDS) to have it made.
# As a script:    cmake -DZEL_MC_OUTPUT=<path> -P resources/Catalogue.cmake
#   writes the .mc at once.

set(ZEL_CATALOGUE_DIR "${CMAKE_CURRENT_LIST_DIR}")
set(ZEL_CATALOGUE_SOURCE "${CMAKE_CURRENT_LIST_DIR}/EventCatalogue.def")

function(zel_write_message_catalogue output)
  file(STRINGS "${ZEL_CATALOGUE_SOURCE}" lines REGEX "^ZEL_EVENT\\(")
  set(severities Success Informational Warning Error)
  set(mc "; // Generated from resources/EventCatalogue.def. Do not edit.\n")
  string(APPEND mc "MessageIdTypedef=DWORD\n")
  string(APPEND mc "SeverityNames=(Success=0x0:STATUS_SEVERITY_SUCCESS\n")
  string(APPEND mc "               Informational=0x1:STATUS_SEVERITY_INFORMATIONAL\n")
  string(APPEND mc "               Warning=0x2:STATUS_SEVERITY_WARNING\n")
  string(APPEND mc "               Error=0x3:STATUS_SEVERITY_ERROR)\n")
  string(APPEND mc "FacilityNames=(Service=0x0:FACILITY_SERVICE)\n")
  string(APPEND mc "LanguageNames=(English=0x409:MSG00409)\n")
  set(count 0)
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^ZEL_EVENT\\(([A-Za-z0-9_]+), (0x[0-9A-Fa-f]+), \"(.*)\"\\)$")
      message(FATAL_ERROR "EventCatalogue.def: cannot read entry: ${line}")
    endif()
    set(id "${CMAKE_MATCH_2}")
    set(text "${CMAKE_MATCH_3}")
    if(NOT text MATCHES "\\\\r\\\\n$")
      message(FATAL_ERROR "EventCatalogue.def: text must end with \\r\\n: ${line}")
    endif()
    # The text's line end comes from the file: the .mc is written with CR LF
    # line ends, which windmc keeps in the message.
    string(REGEX REPLACE "\\\\r\\\\n$" "" text "${text}")
    math(EXPR severity "(${id} >> 30) & 3")
    math(EXPR facility "(${id} >> 16) & 0xFFF")
    math(EXPR number "${id} & 0xFFFF" OUTPUT_FORMAT HEXADECIMAL)
    if(NOT facility EQUAL 0)
      message(FATAL_ERROR "EventCatalogue.def: facility must be 0: ${line}")
    endif()
    list(GET severities ${severity} severityName)
    string(APPEND mc "\nMessageId=${number}\nSeverity=${severityName}\nFacility=Service\n")
    string(APPEND mc "Language=English\n${text}\n.\n")
    math(EXPR count "${count} + 1")
  endforeach()
  if(count EQUAL 0)
    message(FATAL_ERROR "EventCatalogue.def: no entries")
  endif()
  string(REPLACE "\n" "\r\n" mc "${mc}")
  file(WRITE "${output}" "${mc}")
endfunction()

function(zel_add_message_catalogue output)
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" "-DZEL_MC_OUTPUT=${output}" -P "${ZEL_CATALOGUE_DIR}/Catalogue.cmake"
    DEPENDS "${ZEL_CATALOGUE_SOURCE}" "${ZEL_CATALOGUE_DIR}/Catalogue.cmake"
    COMMENT "Generating ${output} from the event catalogue"
    VERBATIM)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED ZEL_MC_OUTPUT)
  zel_write_message_catalogue("${ZEL_MC_OUTPUT}")
endif()
