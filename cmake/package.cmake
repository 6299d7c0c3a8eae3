# The Debian package, made from the build folder with `cpack -G DEB`: what
# `cmake --install` puts in, under /usr, binaries stripped, the dependencies
# computed by dpkg-shlibdeps (package dpkg-dev).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME grabvar)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Grabvar authors")
set(CPACK_PACKAGE_CONTACT "The Grabvar authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "receive variables from a TI-82, TI-83 or TI-85 over a link cable")
# Lines of the long description as the control file wants them (under 80
# columns).
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Grabvar stores each variable a TI-82, TI-83 or TI-85 graphing calculator\n"
  "sends from its LINK menu as a variable file in the current directory. It\n"
  "serves a two-wire link cable on a parallel port or on a serial port's\n"
  "handshake lines, the Graph link serial cable, and the USB link cable, which\n"
  "a udev rule gives to the logged-in user.\n"
  "The package also holds linkcheck, which shows live what arrives on a cable,\n"
  "and calcsim, a simulated calculator for trying Grabvar without one.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
