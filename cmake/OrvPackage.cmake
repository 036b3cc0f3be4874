# The Debian package (scripts/package, or `cpack -G DEB` in a configured build folder) and the
# installed files that belong to no module: licence, change log, AppStream metainfo.
include_guard(GLOBAL)

# The AppStream id: the desktop entry's name (share/applications/orvane.desktop).
set(ORV_APP_ID orvane)

install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)
install(FILES ${CMAKE_SOURCE_DIR}/CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The metainfo's release entry takes the version and date from the top CMakeLists.txt.
configure_file(${CMAKE_SOURCE_DIR}/share/metainfo/${ORV_APP_ID}.metainfo.xml.in
  ${CMAKE_BINARY_DIR}/share/metainfo/${ORV_APP_ID}.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/share/metainfo/${ORV_APP_ID}.metainfo.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

set(ORV_PACKAGE_MAINTAINER "Orvane developers <orvane@localhost>"
  CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
# The package installs where the build was configured to (scripts/package: /usr), so the paths
# compiled in (installed data, lanseek's run path) and the postinst's agree with the files.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_NAME orvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Orvane developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop client for SIP network cameras")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ORV_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The long description (the first line of the control field is the summary above).
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Orvane shows up to four network cameras at once with their sound, talks back to\n"
  "one, records and takes snapshots, drives pan/tilt/zoom cameras and changes every\n"
  "camera setting. It reaches cameras directly, through NAT, through a SIP server or\n"
  "through an HTTP tunnel.\n"
  ".\n"
  "lanseek, also in this package, finds one camera on the local Ethernet segment by\n"
  "its MAC address and changes its network settings or its monitor password.")
# Libraries the programs link are found by dpkg-shlibdeps (package dpkg-dev); what is loaded at
# run time is named here: the Qt platform plugins, libpcap (lanseek checks for it before it
# starts) and setcap for the postinst.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${ORV_INSTALL_PKGLIBDIR})
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, libpcap0.8, libcap2-bin")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-dejavu-core")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The frame helper's capability: given at configure, taken back before the file goes.
set(ORV_HELPER_PATH ${ORV_INSTALL_FULL_PKGLIBDIR}/ubix-l2helper)
configure_file(${CMAKE_SOURCE_DIR}/cmake/deb/postinst.in ${CMAKE_BINARY_DIR}/deb/postinst @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/cmake/deb/prerm.in ${CMAKE_BINARY_DIR}/deb/prerm @ONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/deb/postinst ${CMAKE_BINARY_DIR}/deb/prerm)
include(CPack)
