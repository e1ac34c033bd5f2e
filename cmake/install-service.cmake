# Installs the service unit and its settings file. Run by cmake --install
# (and so by cpack) with CMAKE_INSTALL_PREFIX the prefix of this install, and
# TESMORA_SOURCE and TESMORA_BUILD the source and build trees. The settings go
# to /etc for the prefix /usr, as GNU conventions have it, else to PREFIX/etc;
# the unit names the program below the prefix. (file(INSTALL) puts DESTDIR in
# front, as for every install.)
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(TESMORA_ETC /etc)
else()
  set(TESMORA_ETC ${CMAKE_INSTALL_PREFIX}/etc)
endif()
set(TESMORA_BIN ${CMAKE_INSTALL_PREFIX}/bin)
set(made ${TESMORA_BUILD}/service)
# The sandbox every unit shares.
file(READ ${TESMORA_SOURCE}/packaging/hardening.conf TESMORA_HARDENING)
string(STRIP "${TESMORA_HARDENING}" TESMORA_HARDENING)
# The task's unit, and beside a shared kernel those of the partners, the
# Modbus tasks, the MQTT bridge and the web view.
foreach(unit tesmora@ tesmora-partner@ tesmora-modbus@ tesmora-mqtt@ tesmora-web@)
  configure_file(${TESMORA_SOURCE}/packaging/${unit}.service.in ${made}/${unit}.service @ONLY)
  file(INSTALL ${made}/${unit}.service DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endforeach()
file(INSTALL ${TESMORA_SOURCE}/packaging/tesmora.default DESTINATION "${TESMORA_ETC}/default"
     RENAME tesmora)
