# bash completion of zelservice and zelctl, where bash-completion looks for it
# (loaded on demand, by the command's name).
install(FILES ${PROJECT_SOURCE_DIR}/packaging/bash-completion/zelservice ${PROJECT_SOURCE_DIR}/packaging/bash-completion/zelctl
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions COMPONENT zelservice)
