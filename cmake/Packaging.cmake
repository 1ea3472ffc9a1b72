# Installation layout and the Debian package (cpack -G DEB).
#
# Included from the top CMakeLists.txt before the deliverables' directories, because they use
# the install directories below when they configure their files (the collector's unit names
# the installed drel).
#
# Layout with the default prefix /usr (what a Debian package installs):
#   /usr/bin                         CorvaneNtripCaster, drel, dunmarr, corvane-account
#   /usr/lib/<multiarch>             libdrel.so.<version>, its soname link and libdrel.so
#   /usr/lib/<multiarch>/pkgconfig   libdrel.pc
#   /usr/include/corvane             mlog.h
#   /usr/lib/systemd/system          corvane-caster.service, corvanelogd.service (+ drop-in),
#                                    dunmarr.service, dunmarr.timer
#   /etc/corvane                     mlog.conf, garbage.conf (conffiles); caster.ini is written
#                                    by the package's postinst with a random API secret
#   /usr/share/corvane               caster.ini (the template of /etc/corvane/caster.ini)
#   /usr/share/doc/corvane/examples/topology   HAProxy and caster.ini examples for origins and edges
#   /var/lib/corvane                 the home and working directory (created by postinst)

# A Debian package installs under /usr, so that is the default prefix. Trees configured before
# this default existed hold CMake's /usr/local in their cache: they move to /usr once; a prefix
# set after that is kept.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT OR
   (NOT DEFINED CACHE{CORVANE_PREFIX_CHOSEN} AND CMAKE_INSTALL_PREFIX STREQUAL "/usr/local"))
  set(CMAKE_INSTALL_PREFIX "/usr" CACHE PATH "Installation prefix" FORCE)
endif()
set(CORVANE_PREFIX_CHOSEN ON CACHE INTERNAL "The default prefix /usr has been applied")
include(GNUInstallDirs)

set(CORVANE_HOME "/var/lib/corvane")                    # home and working directory of the services
set(CORVANE_CONFDIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/corvane")
set(CORVANE_DATADIR "${CMAKE_INSTALL_FULL_DATADIR}/corvane")
set(CORVANE_UNITDIR "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")

add_subdirectory(${CMAKE_SOURCE_DIR}/packaging ${CMAKE_BINARY_DIR}/packaging)

set(CPACK_PACKAGE_NAME "corvane")
set(CPACK_PACKAGE_VENDOR "Corvane")
set(CPACK_PACKAGE_CONTACT "Corvane developers <corvane@localhost>")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "NTRIP caster for GNSS correction data, with its log collector and cleaner")
set(CPACK_PACKAGE_DESCRIPTION
    "Reference stations upload RTCM streams to mountpoints; rovers log in with an account and\n receive them. Includes the log collector drel, the old-file cleaner dunmarr, the logging\n library libdrel and the account tool corvane-account.")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_GENERATOR "DEB")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# Maintainer scripts: create the system user and the home directory, enable nothing.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CMAKE_BINARY_DIR}/packaging/debian/postinst;${CMAKE_BINARY_DIR}/packaging/debian/prerm;${CMAKE_BINARY_DIR}/packaging/debian/postrm;${CMAKE_BINARY_DIR}/packaging/debian/conffiles;${CMAKE_BINARY_DIR}/packaging/debian/triggers")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
