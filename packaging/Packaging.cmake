# What `cmake --install` lays out besides the binary, and the Debian package CPack builds of it:
# the systemd unit and the documentation. The package installs under /usr.
set(CATALOG_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/product-catalog)
# The unit is written at install time, so that its paths follow the prefix the files really go
# to (`cmake --install --prefix`, or /usr in the package).
install(CODE "
  set(CMAKE_INSTALL_FULL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(CATALOG_FULL_DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${CATALOG_DOCDIR}\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/product-catalog.service.in\"
                 \"${CMAKE_BINARY_DIR}/unit/product-catalog.service\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\" TYPE FILE
       FILES \"${CMAKE_BINARY_DIR}/unit/product-catalog.service\")
")
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/docs/openapi.yaml
              ${CMAKE_SOURCE_DIR}/docs/openapi.json ${CMAKE_SOURCE_DIR}/docs/deployment.md
        DESTINATION ${CATALOG_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME product-catalog)
set(CPACK_PACKAGE_VERSION 1.0.0)
set(CPACK_PACKAGE_CONTACT "Product catalogue team <catalogue@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Product catalogue HTTP service backed by MongoDB")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# Depends is filled in from the libraries the binary links (libmongoc, libbson, libstdc++, ...).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/postinst ${CMAKE_CURRENT_LIST_DIR}/prerm ${CMAKE_CURRENT_LIST_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
