# Installation (binary, systemd unit, README) and the Debian package.
#   cmake -S . -B build -DCMAKE_INSTALL_PREFIX=/usr && cmake --build build
#   cd build && cpack -G DEB
include(GNUInstallDirs)

install(TARGETS udp-relay RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The unit names the binary by its installed path.
set(RELAY_INSTALL_BINARY "${CMAKE_INSTALL_FULL_BINDIR}/udp-relay")
set(RELAY_INSTALL_DOCDIR "${CMAKE_INSTALL_FULL_DOCDIR}")
# The service's own sockets talk to the upstream server (and, once at start, to the
# name servers); the port-1000 socket is the socket unit's and is not filtered by it.
set(RELAY_SERVICE_IP_ALLOW "any" CACHE STRING
  "IPAddressAllow= of the service: the upstream's and the name servers' addresses, or any")
if(NOT RELAY_SERVICE_IP_ALLOW MATCHES "^[0-9A-Za-z.:/ -]+$")
  message(FATAL_ERROR "RELAY_SERVICE_IP_ALLOW must be addresses, prefixes or the words \
systemd knows (any, localhost, link-local), not '${RELAY_SERVICE_IP_ALLOW}'")
endif()
configure_file(packaging/udp-relay.service.in udp-relay.service @ONLY)
configure_file(packaging/udp-relay.socket.in udp-relay.socket @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/udp-relay.service
  ${CMAKE_CURRENT_BINARY_DIR}/udp-relay.socket DESTINATION lib/systemd/system)
# The generator that gives the socket unit one listening socket per CPU, so that the
# socket-activated relay runs a worker on each (RELAY_THREADS, if set, says how many).
configure_file(packaging/udp-relay-sockets.in udp-relay-sockets @ONLY)
install(PROGRAMS ${CMAKE_CURRENT_BINARY_DIR}/udp-relay-sockets
  DESTINATION lib/systemd/system-generators)
# The receive buffers that the unprivileged service may give its sockets.
install(FILES packaging/udp-relay-sysctl.conf DESTINATION lib/sysctl.d
  RENAME 60-udp-relay.conf)
install(FILES README.md packaging/udp-relay-limits.nft packaging/copyright
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Who answers for the package: a setting of the build, as the address is the builder's.
set(RELAY_PACKAGE_MAINTAINER "udp-relay maintainers <udp-relay@example.org>" CACHE STRING
  "Maintainer of the Debian package: a name and an address that is not on localhost")

# The manual page and the changelog go in compressed, as Debian's policy asks (gzip -9n:
# no name or time stamp, so that a rebuild gives the same bytes). Both take their
# version from project(), as the package does.
configure_file(packaging/changelog.in changelog @ONLY)
configure_file(packaging/udp-relay.8.in udp-relay.8 @ONLY)
find_program(GZIP gzip REQUIRED)
add_custom_command(
  OUTPUT udp-relay.8.gz changelog.gz
  COMMAND ${GZIP} -9n -c ${CMAKE_CURRENT_BINARY_DIR}/udp-relay.8 > udp-relay.8.gz
  COMMAND ${GZIP} -9n -c ${CMAKE_CURRENT_BINARY_DIR}/changelog > changelog.gz
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/udp-relay.8 ${CMAKE_CURRENT_BINARY_DIR}/changelog
  COMMENT "Compressing the manual page and the changelog")
add_custom_target(relay_docs ALL DEPENDS udp-relay.8.gz changelog.gz)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/udp-relay.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The drop-in that grants a relay built with the kernel's fast path what it needs.
install(FILES packaging/udp-relay-fast-path.conf DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

set(CPACK_PACKAGE_NAME udp-relay)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "UDP relay daemon from port 1000 to one upstream server")
# The extended description, in lines under 80 characters; CPack puts the summary first.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "udp-relay listens on UDP port 1000 on every local address and gives each
client address a socket of its own, connected to port 1000 of the upstream
host (${RELAY_UPSTREAM_HOST}, fixed when the package was built). Datagrams
pass unchanged in both directions; idle sessions end on their own. Runs as a
hardened systemd service with a dynamic unprivileged user.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${RELAY_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Maintainer scripts as dh_installsystemd writes them: daemon-reload, the socket enabled
# and started on installation, the service restarted (its sessions kept) on upgrade,
# both stopped on removal. deb-systemd-helper and -invoke are init-system-helpers',
# which is essential.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/postinst
  ${PROJECT_SOURCE_DIR}/packaging/prerm ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# The package installs where the unit says the binary is.
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
include(CPack)
