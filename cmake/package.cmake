# The Debian package, made from the build folder with `cpack -G DEB`: what
# `cmake --install` puts in, under /usr, binaries stripped, the dependencies
# computed by dpkg-shlibdeps (package dpkg-dev), and what Debian asks of a
# package besides (cmake/debian/): a maintainer with an address, a changelog,
# a machine-readable copyright file. lintian reports no error and no warning
# on it (tests/delivery/install_test.cpp).
#
# Adding to the package:
# - a dependency that dpkg-shlibdeps cannot see: CPACK_DEBIAN_PACKAGE_DEPENDS;
# - a file for the package alone, not for `cmake --install` (a lintian
#   override, a udev rule under /usr/lib/udev/rules.d/): an install rule with
#   COMPONENT debian EXCLUDE_FROM_ALL, as the override below.
set(GRABVAR_MAINTAINER "The Grabvar authors <grabvar@example.org>" CACHE STRING
    "The Debian package's maintainer, as Name <address>")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME grabvar)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Grabvar authors")
set(CPACK_PACKAGE_CONTACT "${GRABVAR_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${GRABVAR_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "receive variables from a TI-82, TI-83, TI-83 Plus or TI-85 over a link cable")
# Lines of the long description as the control file wants them (under 80
# columns).
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Grabvar stores each variable a TI-82, TI-83, TI-83 Plus, TI-84 Plus or\n"
  "TI-85 graphing calculator sends from its LINK menu as a variable file in\n"
  "the current directory. It serves a two-wire link cable on a parallel port\n"
  "or on a serial port's handshake lines, the Graph link serial cable, and\n"
  "the USB link cable, which a udev rule gives to the logged-in user.\n"
  "The package also holds linkcheck, which shows live what arrives on a cable,\n"
  "and calcsim, a simulated calculator for trying Grabvar without one.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# The changelog (gzipped, as Debian installs it) and the copyright file go
# with the README, also for `cmake --install`.
set(debian_out ${PROJECT_BINARY_DIR}/debian)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/copyright.in ${debian_out}/copyright @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${debian_out}/changelog @ONLY)
add_custom_command(OUTPUT ${debian_out}/changelog.gz
  COMMAND ${GZIP} -9nkf ${debian_out}/changelog
  DEPENDS ${debian_out}/changelog
  VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS ${debian_out}/changelog.gz)
install(FILES ${debian_out}/changelog.gz ${debian_out}/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The package alone: the override for the misspellings that are the
# program's fixed text, the USB link cable's udev rule, and the binaries
# without the compiler's .comment section (after they were installed and
# stripped).
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME grabvar
        COMPONENT debian EXCLUDE_FROM_ALL)
# The USB link cable's udev rule where udev reads it.
install(FILES ${PROJECT_SOURCE_DIR}/doc/70-grabvar-usb-cable.rules DESTINATION lib/udev/rules.d
        COMPONENT debian EXCLUDE_FROM_ALL)
foreach(program grabvar calcsim linkcheck)
  set(installed "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${program}>")
  install(CODE "
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment \"${installed}\"
                    RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR \"objcopy could not take .comment out of ${installed}\")
    endif()"
    COMPONENT debian EXCLUDE_FROM_ALL)
endforeach()
# Everything `cmake --install` puts in, then the package's own component.
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};ALL;/"
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};debian;/")
include(CPack)
