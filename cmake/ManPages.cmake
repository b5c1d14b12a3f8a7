# The manual pages, roff kept by hand in packaging/man: the version filled in,
# compressed as Debian installs them (gzip -9n, reproducible), and installed
# under share/man/manN with the component of the program they describe.
find_program(ZEL_GZIP gzip REQUIRED)
set(ZEL_MAN_SOURCE ${PROJECT_SOURCE_DIR}/packaging/man)
set(ZEL_MAN_BINARY ${CMAKE_BINARY_DIR}/packaging/man)
set(zel_man_outputs)

# zel_man_page(PAGE COMPONENT): PAGE as packaging/man names it (zelctl.1).
function(zel_man_page page component)
  string(REGEX MATCH "[0-9]$" section ${page})
  configure_file(${ZEL_MAN_SOURCE}/${page} ${ZEL_MAN_BINARY}/${page} @ONLY)
  set(out ${ZEL_MAN_BINARY}/${page}.gz)
  add_custom_command(
    OUTPUT ${out}
    COMMAND sh -c "\"$0\" -9nc \"$1\" >\"$2\"" ${ZEL_GZIP} ${ZEL_MAN_BINARY}/${page} ${out}
    DEPENDS ${ZEL_MAN_BINARY}/${page}
    COMMENT "Compressing the manual page ${page}"
    VERBATIM)
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
  set(zel_man_outputs ${zel_man_outputs} ${out} PARENT_SCOPE)
endfunction()

zel_man_page(zelservice.8 zelservice)
zel_man_page(zelservice.reg.5 zelservice)
zel_man_page(zelctl.1 zelservice)
zel_man_page(zel-pendant-sim.1 tools)
zel_man_page(zel-peer.1 tools)
add_custom_target(man ALL DEPENDS ${zel_man_outputs})
