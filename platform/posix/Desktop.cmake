# Optional desktop libraries of zel_native: libxkbcommon for XKB layouts,
# xkbcommon-x11 for the X server's keymap, X11 with XTest for the xtest input
# backend. Each one found adds its ZEL_HAVE_* macro inside platform/posix;
# without them the build still works and those backends say they are missing.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(ZEL_XKBCOMMON QUIET IMPORTED_TARGET xkbcommon)
  pkg_check_modules(ZEL_XKBCOMMON_X11 QUIET IMPORTED_TARGET xkbcommon-x11 xcb xcb-xkb)
endif()
# X11 through CMake's own module, which needs no pkg-config: where the headers
# are, the libraries are linked, so code that includes them links too.
find_package(X11 QUIET)
if(ZEL_XKBCOMMON_FOUND)
  target_link_libraries(zel_native PRIVATE PkgConfig::ZEL_XKBCOMMON)
  target_compile_definitions(zel_native PRIVATE ZEL_HAVE_XKBCOMMON=1)
  if(ZEL_XKBCOMMON_X11_FOUND)
    target_link_libraries(zel_native PRIVATE PkgConfig::ZEL_XKBCOMMON_X11)
    target_compile_definitions(zel_native PRIVATE ZEL_HAVE_XKBCOMMON_X11=1)
  endif()
endif()
if(X11_FOUND AND X11_Xtst_FOUND)
  target_link_libraries(zel_native PRIVATE X11::X11 X11::Xtst)
  target_compile_definitions(zel_native PRIVATE ZEL_HAVE_XTEST=1)
  set(ZEL_XTEST_FOUND 1)
endif()
message(STATUS "desktop input: xkbcommon=${ZEL_XKBCOMMON_FOUND} xkbcommon-x11=${ZEL_XKBCOMMON_X11_FOUND} xtest=${ZEL_XTEST_FOUND}")
