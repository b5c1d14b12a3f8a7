# The Windows installer: `cmake --build --preset mingw --target msi` writes
# ZelService.msi into the build folder with wixl (Debian package wixl). The
# default parameters come from packaging/windows/ZelService-parameters.reg, so
# the installer and the parameter file cannot drift apart.
find_program(ZEL_WIXL wixl)
if(NOT ZEL_WIXL)
  return()
endif()

# wixl takes the sources relative to the folder of the .wxs.
set(ZEL_SERVICE_EXE $<PATH:RELATIVE_PATH,$<TARGET_FILE:ZelService>,${CMAKE_BINARY_DIR}>)
set(ZEL_ZELCTL_EXE $<PATH:RELATIVE_PATH,$<TARGET_FILE:zelctl>,${CMAKE_BINARY_DIR}>)
file(RELATIVE_PATH ZEL_LICENSE_FILE ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR}/LICENSE)
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/windows/ZelService-parameters.reg parameter_lines REGEX "^\"[A-Za-z0-9]+\"=dword:")
set(ZEL_PARAMETER_VALUES "")
foreach(line ${parameter_lines})
  string(REGEX MATCH "^\"([A-Za-z0-9]+)\"=dword:([0-9a-fA-F]+)" _ "${line}")
  math(EXPR value "0x${CMAKE_MATCH_2}" OUTPUT_FORMAT DECIMAL)
  string(APPEND ZEL_PARAMETER_VALUES
         "              <RegistryValue Name=\"${CMAKE_MATCH_1}\" Type=\"integer\" Value=\"${value}\"/>\n")
endforeach()
string(REGEX REPLACE "\n$" "" ZEL_PARAMETER_VALUES "${ZEL_PARAMETER_VALUES}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/ZelService.wxs.in ${CMAKE_BINARY_DIR}/ZelService.wxs.configured @ONLY)
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/ZelService.wxs INPUT ${CMAKE_BINARY_DIR}/ZelService.wxs.configured)

add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/ZelService.msi
  COMMAND ${ZEL_WIXL} -a x64 -o ${CMAKE_BINARY_DIR}/ZelService.msi ${CMAKE_BINARY_DIR}/ZelService.wxs
  DEPENDS ${CMAKE_BINARY_DIR}/ZelService.wxs ${PROJECT_SOURCE_DIR}/LICENSE ZelService zelctl
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  COMMENT "Building ZelService.msi with wixl")
add_custom_target(msi DEPENDS ${CMAKE_BINARY_DIR}/ZelService.msi)
add_dependencies(msi ZelService zelctl)
