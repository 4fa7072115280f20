# Installation layout and the Debian package (cpack -G DEB in the build tree).
#
#   bin/corvid                          the program
#   /etc/vela-exporter/corvid.yaml      sample configuration, a conffile
#   lib/systemd/system/corvid.service   the system service
#   share/doc/corvid/                   README, docs/ (the other documents and the
#                                       landing-page screenshot), examples
#
# The configuration path is absolute: corvid reads that path when no -c is given.

include(GNUInstallDirs)

set(CORVID_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})

install(TARGETS corvid RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CORVID_PACKAGING_DIR}/corvid.yaml DESTINATION /etc/vela-exporter)
install(FILES ${CORVID_PACKAGING_DIR}/corvid.service DESTINATION lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/landing-page.png
              ${PROJECT_SOURCE_DIR}/docs/metrics.md
              ${PROJECT_SOURCE_DIR}/docs/web-configuration.md
              ${PROJECT_SOURCE_DIR}/docs/operations.md
              ${PROJECT_SOURCE_DIR}/docs/development.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
install(FILES ${PROJECT_SOURCE_DIR}/contrib/grafana/corvid-dashboard.json
              ${PROJECT_SOURCE_DIR}/contrib/prometheus/corvid-rules.yml
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvid)
# The version the program prints in its version line.
set(CPACK_PACKAGE_VERSION ${CORVID_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Prometheus exporter for LXC containers")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "corvid maintainers <corvid@localhost>")
# The summary is the first line of the description; this is the rest.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
       "corvid lists the running LXC containers with lxc-ls on every scrape and\n"
       "serves their cgroup v2 CPU, memory, I/O and cgroup statistics as\n"
       "Prometheus gauges. It runs as a system service (corvid.service).")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies are computed by dpkg-shlibdeps from the binary.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# liblxc is loaded on first use, so dpkg-shlibdeps does not see it; it stays
# a dependency, with the version its symbols asked for when linked. Depends
# rather than Recommends: without it every container outside the fixed
# cgroup places costs an lxc-ls -f run per scrape (seconds on a large host),
# and lxc-ls itself needs it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "liblxc1 (>= 1:3.0.2)")
# The package carries the program without its debug information.
set(CPACK_STRIP_FILES ON)
# corvid runs without LXC but lists no container.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS lxc)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CORVID_PACKAGING_DIR}/debian/conffiles
    ${CORVID_PACKAGING_DIR}/debian/postinst
    ${CORVID_PACKAGING_DIR}/debian/prerm
    ${CORVID_PACKAGING_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
