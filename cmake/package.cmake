# The Debian packages, made by CPack: `cpack -G DEB` in the build directory
# writes, split as Debian names them,
#   qtu_<version>_<arch>.deb             qtu, veiltrial, qtu-request, manual pages,
#                                        completion
#   qtu-redeem_<version>_<arch>.deb      qtu-redeem, its manual page, completion
#   libqmtoken0_<version>_<arch>.deb     the shared library libqmtoken.so.0
#   libqmtoken-dev_<version>_<arch>.deb  headers, the static library, the link
#                                        libqmtoken.so, CMake and pkg-config files
#   python3-qmtoken_<version>_<arch>.deb the Python module qmtoken
# and for each package with programs or a shared library a -dbgsym .ddeb that
# holds the debug information stripped from them. Each package is an install
# component (install rules without one belong to `programs`); a package more
# is one install component and one qtu_deb_package() call below.
# dpkg-shlibdeps (Debian's dpkg-dev) works out the dependencies.
set(QTU_PACKAGE_CONTACT "Quillmere token maintainers <maintainers@users.noreply.c-seed-882c8d06.example>"
    CACHE STRING "Maintainer named in the Debian packages")

set(debian_dir ${PROJECT_SOURCE_DIR}/doc/debian)

# The changelog's latest entry is the version of the packages.
file(STRINGS ${debian_dir}/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^qtu \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "doc/debian/changelog begins with '${changelog_head}', "
                      "not with an entry for version ${PROJECT_VERSION}")
endif()
set(changelog_gz ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz)
add_custom_command(OUTPUT ${changelog_gz}
                   COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/debian
                   COMMAND ${QTU_GZIP} -9 -n -c ${debian_dir}/changelog > ${changelog_gz}
                   DEPENDS ${debian_dir}/changelog
                   COMMENT "Compressing the Debian changelog" VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS ${changelog_gz})

set(CPACK_COMPONENTS_ALL "")

# qtu_deb_package(COMPONENT PACKAGE SECTION DESCRIPTION [DEPENDS])
# makes the install component COMPONENT the package PACKAGE. DESCRIPTION is a
# summary line and the extended description, lines within 80 columns.
# copyright and changelog.gz go to its share/doc/PACKAGE, in the package
# only (a plain `cmake --install` leaves them out).
macro(qtu_deb_package component package section description)
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package})
  set(CPACK_DEBIAN_${upper}_PACKAGE_SECTION ${section})
  set(CPACK_DEBIAN_${upper}_DESCRIPTION "${description}")
  if(NOT "${ARGN}" STREQUAL "")
    set(CPACK_DEBIAN_${upper}_PACKAGE_DEPENDS "${ARGN}")
  endif()
  list(APPEND CPACK_COMPONENTS_ALL ${component})
  install(FILES ${debian_dir}/copyright ${changelog_gz}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
endmacro()

set(qmtoken_package libqmtoken${PROJECT_VERSION_MAJOR})

qtu_deb_package(programs qtu utils
"issue and verify anonymous credit tokens (blind BLS signatures)
qtu issues and verifies Quillmere credit tokens: BLS signatures over
BLS12-381 on short Token IDs, obtained through a blind-signature exchange,
so that the issuer never sees the Token ID it signs. Issuers sign token
requests and verifiers check tokens in bulk on standard input; every
result is plain text and an exit status, for scripts.

qtu-request obtains many tokens at once, from an issuer run as a command
(such as ssh) or in two steps through a state file.

veiltrial runs one exchange with built-in inputs and prints every stage.")

# qtu-redeem links libpq and SQLite; in a package of its own, qtu and its
# users need neither.
if(TARGET qtu-redeem)
qtu_deb_package(redeem qtu-redeem utils
"redeem anonymous credit tokens once against a spent-token store
qtu-redeem checks Quillmere credit tokens as qtu verify and bverify do and
records each valid token in a spent-token store before it answers, so that
every token is accepted once, by every redeemer that shares the store. The
store is an SQLite file on one machine, or a PostgreSQL database shared by
verifiers on many machines.")
endif()

qtu_deb_package(library ${qmtoken_package} libs
"library for anonymous credit tokens (blind BLS signatures)
libqmtoken is the token scheme of qtu as a C library: key pairs, blinded
token requests, blind signing, unblinding, and the verification of single
tokens and of batches. It carries the BLS12-381 curve library blst inside
and needs only libc.

This package holds the shared library.")

qtu_deb_package(development libqmtoken-dev libdevel
"library for anonymous credit tokens (development files)
libqmtoken is the token scheme of qtu as a C library: key pairs, blinded
token requests, blind signing, unblinding, and the verification of single
tokens and of batches.

This package holds the C headers, the static library, a CMake package and
pkg-config files for the shared and the static library."
  "${qmtoken_package} (= ${PROJECT_VERSION})")

# The Python module loads the library of its own prefix by its multiarch
# path, so it is built for the library's architecture and depends on the
# library of this version and on a python3 of the same architecture.
qtu_deb_package(python python3-qmtoken python
"Python module for anonymous credit tokens (blind BLS signatures)
qmtoken is the token scheme of qtu for Python 3, over the shared library
libqmtoken through ctypes: key pairs, blinded token requests, blind
signing, unblinding, and the verification of single tokens and of batches,
with keys and tokens as bytes, verdicts as an enum and refusals as
exceptions."
  "${qmtoken_package} (= ${PROJECT_VERSION}), python3")
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/python/debian/prerm)

# The spelling of one documented message, explained in the file itself.
install(FILES ${debian_dir}/qtu.lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME qtu
        COMPONENT programs EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_PACKAGE_NAME qtu)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${QTU_PACKAGE_CONTACT}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A shlibs file for libqmtoken.so.0, so that packages linking it depend on
# the library's package.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# Programs and shared libraries stripped, their debug information kept in
# -dbgsym packages (found by build ID under /usr/lib/debug/.build-id).
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
# dpkg runs ldconfig once for every package that activates its trigger; CPack
# would call it from maintainer scripts, which the script below removes (it
# also mends what CPack 3.25 gets wrong in the -dbgsym packages).
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${debian_dir}/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package_finish.cmake)
include(CPack)
