# Installation, the Debian package, the manual pages and the service unit.
#
# Below the prefix (cmake --install build --prefix P; /usr in the package):
#   bin/                        tesmora and every program of tools/
#   share/tesmora/platform/     the platform files; tesmora finds them as
#                               ../share/tesmora/platform from its own directory
#   share/man/man1/             one page per program, made from its --help
#   share/man/man5/             tesmora.toml(5), the description format
#   share/doc/tesmora/          README.md, docs/, examples/
#   lib/systemd/system/         the service units tesmora@.service,
#                               tesmora-partner@.service, tesmora-modbus@.service,
#                               tesmora-mqtt@.service, tesmora-web@.service
#   etc/default/tesmora         the units' settings (/etc when the prefix is /usr)
# The build tree mirrors the part the programs look up: build/bin beside
# build/share/tesmora/platform, a link to the source's platform/.

include(GNUInstallDirs)

option(TESMORA_MAN "Make the manual pages (needs help2man)" ON)

# The programs a user runs: tesmora and one per folder of tools/.
set(TESMORA_PROGRAMS tesmora)
foreach(dir ${TOOL_DIRS})
  get_filename_component(tool ${dir} NAME)
  if(TARGET ${tool})
    list(APPEND TESMORA_PROGRAMS ${tool})
  endif()
endforeach()

set(TESMORA_PLATFORM_DEST share/tesmora/platform)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/share/tesmora)
file(REMOVE ${CMAKE_BINARY_DIR}/${TESMORA_PLATFORM_DEST})
file(CREATE_LINK ${CMAKE_SOURCE_DIR}/platform ${CMAKE_BINARY_DIR}/${TESMORA_PLATFORM_DEST} SYMBOLIC)

install(TARGETS ${TESMORA_PROGRAMS} RUNTIME DESTINATION bin)
install(DIRECTORY platform/ DESTINATION ${TESMORA_PLATFORM_DEST})
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY docs examples DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Manual pages: help2man turns each program's --help and --version into its
# page whenever the program is built again, so page and program agree.
set(TESMORA_MAN_DIR ${CMAKE_BINARY_DIR}/share/man/man1)
if(TESMORA_MAN)
  find_program(HELP2MAN help2man REQUIRED)
  set(pages)
  foreach(prog ${TESMORA_PROGRAMS})
    set(page ${TESMORA_MAN_DIR}/${prog}.1)
    add_custom_command(OUTPUT ${page} ${page}.gz
      COMMAND ${CMAKE_SOURCE_DIR}/cmake/man-page.sh ${HELP2MAN} $<TARGET_FILE:${prog}> ${page}
              ${TESMORA_PROGRAMS}
      DEPENDS ${prog} ${CMAKE_SOURCE_DIR}/cmake/man-page.sh
      COMMENT "Manual page of ${prog}"
      VERBATIM)
    list(APPEND pages ${page})
    install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endforeach()
  # The description format's page, written by hand.
  set(TESMORA_MAN5_DIR ${CMAKE_BINARY_DIR}/share/man/man5)
  set(format_page ${TESMORA_MAN5_DIR}/tesmora.toml.5)
  string(TIMESTAMP TESMORA_MAN_DATE "%B %Y" UTC)
  configure_file(packaging/tesmora.toml.5.in ${format_page} @ONLY)
  add_custom_command(OUTPUT ${format_page}.gz
    COMMAND gzip -9nkf ${format_page}
    DEPENDS ${format_page}
    COMMENT "Manual page of the description format"
    VERBATIM)
  install(FILES ${format_page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
  add_custom_target(man_pages ALL DEPENDS ${pages} ${format_page}.gz)
endif()

# The service unit and its settings name the installed program and /etc, known
# only when installing: the script writes them then.
install(CODE "set(TESMORA_SOURCE \"${CMAKE_SOURCE_DIR}\")\nset(TESMORA_BUILD \"${CMAKE_BINARY_DIR}\")")
install(SCRIPT cmake/install-service.cmake)

# Tests that need to know every program and its page.
if(TARGET test_e2e)
  list(JOIN TESMORA_PROGRAMS "," programs)
  target_compile_definitions(test_e2e PRIVATE TESMORA_PROGRAMS="${programs}"
                                              TESMORA_MAN_DIR="${TESMORA_MAN_DIR}"
                                              TESMORA_MAN5_DIR="${TESMORA_MAN5_DIR}")
  if(TESMORA_MAN)
    add_dependencies(test_e2e man_pages)
  endif()
endif()

# The Debian package: cpack -G DEB in the build directory (scripts/package.sh).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tesmora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "tesmora developers <tesmora@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "translates device data blocks to and from typed tags")
# The summary is the first line of the package's description, this the rest.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "tesmora is the task of an industrial automation application that exchanges\n"
  "raw data blocks with communication tasks and decodes them item by item into\n"
  "digital, analog, long, float and message tags, and encodes tag values back.\n"
  "It runs on an embedded kernel with simulated partners; tesmora-ct builds an\n"
  "application's configuration from a TOML description. The service unit\n"
  "tesmora@.service runs an application directory below /var/lib/tesmora.")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Library dependencies as dpkg-shlibdeps finds them; adduser for the postinst.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
# A shared kernel needs a Redis server; the Modbus example's server is pymodbus.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "redis-server, python3-pymodbus")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/postinst
  ${CMAKE_SOURCE_DIR}/packaging/prerm
  ${CMAKE_SOURCE_DIR}/packaging/postrm
  ${CMAKE_SOURCE_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# Installed as into / with the prefix /usr, so that /etc is /etc.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
