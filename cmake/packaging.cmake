# The install rules, and the Debian package that cpack makes of them.

include(GNUInstallDirs)

# What a Debian package expects beside the program: the manual page and the
# changelog compressed reproducibly (gzip -9n: no name, no time stamp) and
# the copyright in Debian's machine-readable format, carrying LICENSE's text.
find_program(GZIP gzip REQUIRED)
set(package_docs ${CMAKE_CURRENT_BINARY_DIR}/packaging)
foreach(document doc/rtsmith.1 packaging/changelog)
  get_filename_component(document_name ${document} NAME)
  add_custom_command(
    OUTPUT ${package_docs}/${document_name}.gz
    COMMAND sh -c "\"$1\" -9n -c \"$2\" > \"$3\"" sh ${GZIP}
      ${CMAKE_CURRENT_SOURCE_DIR}/${document} ${package_docs}/${document_name}.gz
    DEPENDS ${document}
    VERBATIM)
  list(APPEND compressed_docs ${package_docs}/${document_name}.gz)
endforeach()
add_custom_target(package_docs ALL DEPENDS ${compressed_docs})

set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS LICENSE)
file(READ LICENSE licence)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" copyright_line "${licence}")
set(copyright_holder "${CMAKE_MATCH_1}")
# The licence body after the copyright line, as one field: every line
# indented by a blank, an empty line written as " .".
string(REGEX REPLACE "^.*Copyright [^\n]*\n\n" "" licence_text "${licence}")
string(STRIP "${licence_text}" licence_text)
string(REPLACE "\n" "\n " licence_text " ${licence_text}")
string(REPLACE "\n \n" "\n .\n" licence_text "${licence_text}")
configure_file(packaging/copyright.in ${package_docs}/copyright @ONLY)

install(TARGETS rtsmith RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${package_docs}/rtsmith.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES completions/rtsmith.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
  RENAME rtsmith)
install(FILES ${package_docs}/changelog.gz ${package_docs}/copyright
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES packaging/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
  RENAME rtsmith)

# The Debian package carries the program linked dynamically (the package
# preset), so that Debian's security updates of the C and C++ libraries reach
# it, and it depends on the libraries the program needs. A static build, made
# to be moved about with a toolchain, and a sanitized one make no package.
if(RTSMITH_STATIC OR RTSMITH_SANITIZE)
  return()
endif()

set(CPACK_PACKAGE_NAME rtsmith)
set(CPACK_PACKAGE_VENDOR "rtsmith developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Builds the run-time support libraries of the VX9 cross compiler")
set(CPACK_PACKAGE_DESCRIPTION [[
rtsmith builds the run-time support libraries of the VX9 cross compiler
from the library sources that lie beside the compiler's libraries. It
writes a make command file with the library's configuration, runs GNU make
once in the source directory and installs the finished library in one
step, so that a failed or killed run never leaves a damaged library
behind.

A user runs it by hand, or the compiler's linker runs it when a library is
missing, often from a parallel build.]])
# No routable address for the maintainers exists yet: the package names them
# with a local one, and its lintian override says so.
set(CPACK_PACKAGE_CONTACT "rtsmith maintainers <maintainers@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "make")
# The completion is installed where bash-completion looks for it on demand:
# without that package, bash never reads it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bash-completion")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
include(CPack)
