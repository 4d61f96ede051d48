# Run by CPack after it made the Debian packages (CPACK_POST_BUILD_SCRIPTS);
# it mends two things and builds each mended package again from the same
# files with dpkg-deb.
# - CPack gives a package with a shared library under /usr/lib a postinst and
#   a postrm that call ldconfig; Debian runs ldconfig by the trigger that the
#   package activates instead. Those two scripts, and only them, are removed,
#   and the package must carry the trigger.
# - CPack's -dbgsym packages list their files in md5sums under the absolute
#   paths of its staging directory, and have no copyright or changelog. Their
#   md5sums is written anew, and their documentation directory is a link to
#   that of the package they belong to, on which they depend, as Debian's own
#   debug packages do.
find_program(dpkg_deb dpkg-deb REQUIRED)

set(ldconfig_postinst "#!/bin/sh\n\nset -e\n\nif [ \"$1\" = \"configure\" ]; then\n\tldconfig\nfi\n")
set(ldconfig_postrm "#!/bin/sh\n\nset -e\n\nif [ \"$1\" = \"remove\" ]; then\n\tldconfig\nfi\n")

function(control_field tree field out)
  file(STRINGS ${tree}/DEBIAN/control line REGEX "^${field}: ")
  string(REGEX REPLACE "^${field}: " "" value "${line}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.d?deb$")
    continue()
  endif()
  set(tree ${package}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND ${dpkg_deb} --raw-extract ${package} ${tree} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "dpkg-deb --raw-extract ${package} failed")
  endif()
  set(mended FALSE)

  set(removed FALSE)
  foreach(script postinst postrm)
    set(path ${tree}/DEBIAN/${script})
    if(EXISTS ${path})
      file(READ ${path} content)
      if(NOT content STREQUAL ldconfig_${script})
        message(FATAL_ERROR "${package}: ${script} is not CPack's ldconfig call:\n${content}")
      endif()
      file(REMOVE ${path})
      set(removed TRUE)
      set(mended TRUE)
    endif()
  endforeach()
  if(removed)
    file(READ ${tree}/DEBIAN/triggers triggers)
    if(NOT triggers MATCHES "(^|\n)activate-noawait ldconfig\n")
      message(FATAL_ERROR "${package} calls ldconfig but activates no ldconfig trigger")
    endif()
  endif()

  control_field(${tree} Package-Type type)
  if(type STREQUAL "ddeb")
    control_field(${tree} Package name)
    string(REGEX REPLACE "-dbgsym$" "" owner "${name}")
    control_field(${tree} Depends depends)
    if(NOT depends MATCHES "^${owner} \\(= ")
      message(FATAL_ERROR "${package} does not depend on ${owner} by version: '${depends}'")
    endif()
    file(MAKE_DIRECTORY ${tree}/usr/share/doc)
    file(CREATE_LINK ${owner} ${tree}/usr/share/doc/${name} SYMBOLIC)
    file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${tree} ${tree}/usr/*)
    list(SORT files)
    set(md5sums "")
    foreach(file IN LISTS files)
      if(NOT IS_SYMLINK ${tree}/${file})
        file(MD5 ${tree}/${file} sum)
        string(APPEND md5sums "${sum}  ${file}\n")
      endif()
    endforeach()
    file(WRITE ${tree}/DEBIAN/md5sums "${md5sums}")
    set(mended TRUE)
  endif()

  if(mended)
    execute_process(COMMAND ${dpkg_deb} --root-owner-group --build ${tree} ${package}
                    OUTPUT_QUIET RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "dpkg-deb --build ${package} failed")
    endif()
  endif()
  file(REMOVE_RECURSE ${tree})
endforeach()
