# The product's distribution directory and the archive it ships as.
#
#   cmake --install build --prefix DIR     DIR/setup and the files of dist/
#   (cd build && cpack)                    build/kivo-1.6a5-Linux-x86_64.tar.gz
#
# The directory is what a user runs the installer from: `cd DIR && ./setup`.
# The archive holds that directory under the archive's own name, with the
# program stripped.

set(SETUP_PRODUCT kivo)
set(SETUP_PACKAGE_NAME
  "${SETUP_PRODUCT}-${SETUP_PRODUCT_VERSION}-${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}")

# Without --prefix, an install goes to a directory in the build tree rather
# than into the system's prefix: a distribution directory is not installed
# into /usr/local.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "${CMAKE_BINARY_DIR}/${SETUP_PACKAGE_NAME}"
      CACHE PATH "Where `cmake --install` lays out the distribution directory" FORCE)
endif()

install(TARGETS setup RUNTIME DESTINATION .)
install(DIRECTORY "${PROJECT_SOURCE_DIR}/dist/" DESTINATION .)

set(CPACK_PACKAGE_NAME "${SETUP_PRODUCT}")
set(CPACK_PACKAGE_VERSION "${SETUP_PRODUCT_VERSION}")
set(CPACK_PACKAGE_VENDOR "the kivo developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "kivo ${SETUP_PRODUCT_VERSION}: distribution with the per-user installer")
set(CPACK_PACKAGE_FILE_NAME "${SETUP_PACKAGE_NAME}")
set(CPACK_GENERATOR TGZ)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
# No source package: the repository is the source.
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
