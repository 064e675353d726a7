# The Debian package (`make deb`, or `cpack -G DEB` in a build directory): the binary, a
# hardened systemd unit and its socket unit, the service's settings file and the README as its manual.
# Packaging takes the binary as built: it does not build every target (tests, benchmarks) first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)
install(TARGETS orvane RUNTIME DESTINATION bin)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/orvane.service ${CMAKE_CURRENT_LIST_DIR}/orvane.socket
        DESTINATION /lib/systemd/system)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/orvane.default DESTINATION /etc/default RENAME orvane)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/orvane)
# Where the operator puts the key; only root reads it (systemd hands it on).
install(DIRECTORY DESTINATION /etc/orvane DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

# The settings file is the operator's: an upgrade keeps their changes.
file(WRITE ${PROJECT_BINARY_DIR}/debian/conffiles "/etc/default/orvane\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "orvane maintainers <orvane@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "relay of items to the Rollbar item API with an added access token")
set(CPACK_PACKAGE_DESCRIPTION
    "Applications post their items to the relay; it adds the access token and forwards them, so that no application holds the token.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
