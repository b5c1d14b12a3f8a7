# The Debian package, built by CPack: `cmake --build --preset release --target package`.
# One package holds the daemon, zelctl, the simulator and the TCP peer, the
# systemd unit, the sleep hook, the udev rule for /dev/uinput, the uinput
# modules-load entry, the settings as a conffile, and the session agent's user
# unit, autostart entry and KWin application entry; the maintainer scripts
# create the system user zelservice and enable the user unit for every user.
set(packaging ${PROJECT_SOURCE_DIR}/packaging)
set(debian ${CMAKE_BINARY_DIR}/packaging/debian)
configure_file(${packaging}/debian/changelog.in ${debian}/changelog @ONLY)
execute_process(COMMAND gzip -9nc ${debian}/changelog OUTPUT_FILE ${debian}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${packaging}/debian/copyright ${debian}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/zelservice)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zelservice)
set(CPACK_PACKAGE_VENDOR "ZelService developers")
set(CPACK_PACKAGE_CONTACT "ZelService developers <zelservice-devel@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "pendant keys as desktop keyboard and mouse input")
set(CPACK_PACKAGE_DESCRIPTION "The daemon zelservice reads the key frames of a machine controller's pendant
from its drivers and types them on the desktop: through a session agent
started in each graphical session (Wayland, GNOME, KDE Plasma, X11), or
itself through uinput or XTest; a remote peer over TCP feeds in the same
key codes. zelctl sends it
controls; zel-pendant-sim and zel-peer stand in for the pendant and the
peer in tests.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, iputils-ping")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${packaging}/debian/conffiles ${packaging}/debian/postinst ${packaging}/debian/prerm ${packaging}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The absolute destinations (/etc, /lib) are staged under DESTDIR.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
include(CPack)
