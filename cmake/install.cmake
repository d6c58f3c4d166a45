# Installation (make install) and the Debian package (make package).
include(GNUInstallDirs)

install(TARGETS hello-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/hello-server.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The unit names the binary by its installed path, known only at install time
# (cmake --install --prefix may change it): rewrite ExecStart then.
set(hello_unit_source ${PROJECT_SOURCE_DIR}/packaging/hello-server.service)
set(hello_unit_built ${CMAKE_CURRENT_BINARY_DIR}/hello-server.service)
install(CODE "
  file(READ \"${hello_unit_source}\" unit)
  string(REPLACE \"ExecStart=/usr/bin/hello-server\"
         \"ExecStart=\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/hello-server\" unit \"\${unit}\")
  file(WRITE \"${hello_unit_built}\" \"\${unit}\")
")
install(FILES ${hello_unit_built} DESTINATION lib/systemd/system)

# The licence, as Debian has a package state it, and the SPDX document of the
# binary (made where HELLO_SBOM is on, as for the package). The document goes
# under share/hello-server, not share/doc, which minimal systems leave out.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(HELLO_SBOM)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/hello-server.spdx.json
          DESTINATION ${CMAKE_INSTALL_DATADIR}/hello-server)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME hello-server)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "hello-server maintainers <hello-server@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "minimal, exact, very fast HTTP/1.x greeting server")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "hello-server listens on TCP port 8090 and answers /hello with a fixed greeting.\n It speaks HTTP/1.0 and HTTP/1.1, takes no arguments and keeps no state.")
set(CPACK_DEBIAN_PACKAGE_SECTION httpd)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The C and C++ runtime libraries it links, found by dpkg-shlibdeps when present.
find_program(HELLO_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(HELLO_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
  if(uring_libraries AND NOT HELLO_STATIC)
    string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", liburing2")
  endif()
endif()
include(CPack)
