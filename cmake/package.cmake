# The Debian package, made by CPack: `cpack -G DEB` in the build directory
# writes qtu_<version>_<arch>.deb with everything `cmake --install` installs
# (qtu, veiltrial, their manual pages, the completion, libqmtoken and its
# headers) under /usr. dpkg-shlibdeps (Debian's dpkg-dev) works out the
# dependencies from the programs and the library.
set(QTU_PACKAGE_CONTACT "Quillmere token maintainers <maintainers@users.noreply.c-seed-882c8d06.example>"
    CACHE STRING "Maintainer named in the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qtu)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${QTU_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Anonymous credit tokens by blind BLS signatures over BLS12-381")
set(CPACK_PACKAGE_DESCRIPTION "qtu issues and verifies Quillmere credit tokens: BLS signatures over \
BLS12-381 on short Token IDs, obtained through a blind-signature exchange, signed and verified in \
bulk on standard input. veiltrial walks through one exchange. libqmtoken is the scheme and the \
batch verifier as a C library, shared and static, with a CMake package and a pkg-config file.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A shlibs file for libqmtoken.so.0, so that packages linking it depend on qtu.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
include(CPack)
