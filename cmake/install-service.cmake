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
configure_file(${TESMORA_SOURCE}/packaging/tesmora@.service.in ${made}/tesmora@.service @ONLY)
file(INSTALL ${made}/tesmora@.service DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
# The partners and the Modbus tasks of an application on a shared kernel.
configure_file(${TESMORA_SOURCE}/packaging/tesmora-partner@.service.in ${made}/tesmora-partner@.service @ONLY)
file(INSTALL ${made}/tesmora-partner@.service DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
configure_file(${TESMORA_SOURCE}/packaging/tesmora-modbus@.service.in ${made}/tesmora-modbus@.service @ONLY)
file(INSTALL ${made}/tesmora-modbus@.service DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
# The MQTT bridge beside a shared kernel.
configure_file(${TESMORA_SOURCE}/packaging/tesmora-mqtt@.service.in ${made}/tesmora-mqtt@.service @ONLY)
file(INSTALL ${made}/tesmora-mqtt@.service DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
file(INSTALL ${TESMORA_SOURCE}/packaging/tesmora.default DESTINATION "${TESMORA_ETC}/default"
     RENAME tesmora)
