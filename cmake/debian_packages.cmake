# Two Debian packages from one build (cpack -G DEB), one per install
# component: nicprobe, what a router runs (nicprobe, nicprobe-tester), and
# nicprobe-sink, the far end as a systemd service. A sink host then gets none
# of the router's tools, and a router no unit for a service it does not run.

set(NICPROBE_MAINTAINER "nicprobe maintainers <maintainers@nicprobe.example>" CACHE STRING
    "Maintainer of the Debian packages, as NAME <ADDRESS>")
if(NOT NICPROBE_MAINTAINER MATCHES "^[^<>@]+ <[^<>@ ]+@[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)+>$"
   OR NICPROBE_MAINTAINER MATCHES "@(localhost|[^>]*\\.localdomain)>$")
  message(FATAL_ERROR "NICPROBE_MAINTAINER must be NAME <ADDRESS> with a real mail domain, "
                      "not '${NICPROBE_MAINTAINER}'")
endif()

set(packaging ${PROJECT_SOURCE_DIR}/packaging)

# A native package's changelog is its history, written by hand; its latest
# entry must be this version.
file(STRINGS ${packaging}/changelog.in changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^nicprobe \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog.in begins with '${changelog_top}': "
                      "its latest entry must be version ${PROJECT_VERSION}")
endif()
configure_file(${packaging}/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
configure_file(${packaging}/copyright.in ${CMAKE_BINARY_DIR}/packaging/copyright @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/packaging/changelog > ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog)
add_custom_target(package_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)

set(package_components nicprobe nicprobe-sink)
foreach(component IN LISTS package_components)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${component} COMPONENT ${component})
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${component})
  # The first line is the synopsis, the rest the extended description.
  file(READ ${packaging}/${component}/description CPACK_DEBIAN_${upper}_DESCRIPTION)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${package_components})
set(CPACK_PACKAGE_NAME nicprobe)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE nicprobe)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${NICPROBE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Maintainer scripts 0755, control files 0644, whatever the checkout's umask.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# What nicprobe runs besides its libraries: ping, and ifconfig, grep, awk
# and sed for the group keywords (through bash). bash, grep and sed are
# Essential and awk is as good as Essential: Debian's policy says not to
# name them (lintian: depends-on-essential-package-without-using-version,
# needlessly-depends-on-awk).
set(CPACK_DEBIAN_NICPROBE_PACKAGE_DEPENDS "iputils-ping, net-tools")
# The sink serves Chart.js from Debian's package rather than a copy of its
# own; libmicrohttpd and libcrypt come in through shlibdeps.
set(CPACK_DEBIAN_NICPROBE-SINK_PACKAGE_DEPENDS "libjs-chart.js")
# The sink's maintainer scripts use deb-systemd-helper and
# deb-systemd-invoke, from init-system-helpers, which is Essential too.
# The router's runner: its config file (a conffile), its service and timer,
# and the tmpfiles line that keeps the tester where nicprobe runs it.
install(FILES ${packaging}/nicprobe/nicprobe.conf DESTINATION /etc/nicprobe COMPONENT nicprobe)
install(FILES ${packaging}/nicprobe/systemd/nicprobe-measure.service ${packaging}/nicprobe/systemd/nicprobe-measure.timer
        DESTINATION lib/systemd/system COMPONENT nicprobe)
install(FILES ${packaging}/nicprobe/systemd/nicprobe.tmpfiles DESTINATION lib/tmpfiles.d RENAME nicprobe.conf
        COMPONENT nicprobe)
set(CPACK_DEBIAN_NICPROBE_PACKAGE_CONTROL_EXTRA
    ${packaging}/nicprobe/conffiles ${packaging}/nicprobe/postinst ${packaging}/nicprobe/prerm
    ${packaging}/nicprobe/postrm)
set(CPACK_DEBIAN_NICPROBE-SINK_PACKAGE_CONTROL_EXTRA
    ${packaging}/nicprobe-sink/postinst ${packaging}/nicprobe-sink/prerm ${packaging}/nicprobe-sink/postrm)

include(CPack)
