# Run by `cmake --install` and by cpack (install(CODE) in CMakeLists.txt):
# the files whose place follows the prefix of this installation, known only
# now (cpack installs with prefix /usr whatever the build was configured
# with).  The places are GNUInstallDirs' for the prefix:
#
#   prefix       settings                   exposition directory
#   /usr         /etc                       /var/lib/prometheus/node-exporter
#   /opt/NAME    /etc/opt/NAME              /var/opt/NAME/lib/prometheus/node-exporter
#   otherwise    PREFIX/etc                 PREFIX/var/lib/prometheus/node-exporter
#
# The units are written from packaging/*.in with the installed program's
# path and those places; the settings files go in as they are.  Set by the
# caller: KORVANE_SOURCE_DIR, KORVANE_STAGE_DIR (a directory of the build
# tree), KORVANE_BINDIR (relative to the prefix), KORVANE_UNITS (file names
# under packaging/, each with .in).
set(prefix "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/+$" "" prefix "${prefix}")
if(prefix STREQUAL "/usr")
  set(sysconfdir "/etc")
  set(localstatedir "/var")
elseif(prefix MATCHES "^/opt/(.+)$")
  set(sysconfdir "/etc/opt/${CMAKE_MATCH_1}")
  set(localstatedir "/var/opt/${CMAKE_MATCH_1}")
else()
  set(sysconfdir "${prefix}/etc")
  set(localstatedir "${prefix}/var")
endif()
set(KORVANE_INSTALL_BINDIR "${prefix}/${KORVANE_BINDIR}")
set(KORVANE_INSTALL_SYSCONFDIR "${sysconfdir}")
set(KORVANE_INSTALL_EXPOSITIONDIR "${localstatedir}/lib/prometheus/node-exporter")

set(units)
foreach(unit IN LISTS KORVANE_UNITS)
  configure_file("${KORVANE_SOURCE_DIR}/packaging/${unit}.in" "${KORVANE_STAGE_DIR}/${unit}" @ONLY)
  list(APPEND units "${KORVANE_STAGE_DIR}/${unit}")
endforeach()
configure_file("${KORVANE_SOURCE_DIR}/packaging/default-korvane.in" "${KORVANE_STAGE_DIR}/korvane" @ONLY)

list(APPEND CMAKE_ABSOLUTE_DESTINATION_FILES
  "${sysconfdir}/default/korvane" "${sysconfdir}/korvane/scan-paths" "${KORVANE_INSTALL_EXPOSITIONDIR}/")
file(INSTALL DESTINATION "${prefix}/lib/systemd/system" TYPE FILE FILES ${units})
file(INSTALL DESTINATION "${sysconfdir}/default" TYPE FILE FILES "${KORVANE_STAGE_DIR}/korvane")
file(INSTALL DESTINATION "${sysconfdir}/korvane" TYPE FILE FILES "${KORVANE_SOURCE_DIR}/packaging/scan-paths")
file(INSTALL DESTINATION "${KORVANE_INSTALL_EXPOSITIONDIR}" TYPE DIRECTORY FILES "")
