# The Debian packages, built by CPack: `cmake --build --preset release --target package`.
# zelservice holds the daemon and zelctl, the systemd unit, the sleep hook,
# the udev rule for /dev/uinput, the uinput modules-load entry, the settings
# as a conffile, the session agent's user unit, autostart entry and KWin
# application entry, the manual pages and bash completion; the maintainer
# scripts create the system user zelservice and enable the units.
# zelservice-tools holds the test programs zel-pendant-sim and zel-peer.
set(packaging ${PROJECT_SOURCE_DIR}/packaging)
set(debian ${CMAKE_BINARY_DIR}/packaging/debian)
configure_file(${packaging}/debian/changelog.in ${debian}/changelog @ONLY)
execute_process(COMMAND gzip -9nc ${debian}/changelog OUTPUT_FILE ${debian}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${packaging}/debian/copyright ${debian}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/zelservice
        COMPONENT zelservice)
install(FILES ${packaging}/debian/copyright ${debian}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/zelservice-tools COMPONENT tools)
# The tags lintian is told to keep quiet about, each with its reason.
install(FILES ${packaging}/debian/lintian/zelservice DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        COMPONENT zelservice)
install(FILES ${packaging}/debian/lintian/zelservice-tools DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        COMPONENT tools)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zelservice)
set(CPACK_PACKAGE_VENDOR "ZelService developers")
set(CPACK_PACKAGE_CONTACT "ZelService developers <zelservice-devel@example.org>")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL zelservice tools)
set(CPACK_DEBIAN_ZELSERVICE_PACKAGE_NAME zelservice)
set(CPACK_DEBIAN_ZELSERVICE_DESCRIPTION "pendant keys as desktop keyboard and mouse input
The daemon zelservice reads the key frames of a machine controller's pendant
from its drivers and types them on the desktop: through a session agent
started in each graphical session (Wayland, GNOME, KDE Plasma, X11), or
itself through uinput or XTest; a remote peer over TCP feeds in the same
key codes. zelctl sends it controls.")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME zelservice-tools)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "test programs for the pendant service zelservice
zel-pendant-sim stands in for the pendant drivers of zelservice, as device
entries speaking the drivers' protocol; zel-peer stands in for the remote
pendant station on the service's TCP port. For tests and trials of
zelservice without the pendant hardware.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
if(ZEL_DEBIAN_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${ZEL_DEBIAN_ARCH})
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ZELSERVICE_PACKAGE_DEPENDS "adduser, iputils-ping")
set(CPACK_DEBIAN_ZELSERVICE_PACKAGE_CONTROL_EXTRA
    ${packaging}/debian/conffiles ${packaging}/debian/postinst ${packaging}/debian/prerm ${packaging}/debian/postrm)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS zelservice)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The absolute destinations (/etc, /lib) are staged under DESTDIR.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
include(CPack)
