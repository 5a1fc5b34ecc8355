# Installed layout:
#   lib/keyhaven/KeyhavenHelper.app/keyhaven            the application bundle and its program
#   lib/keyhaven/KeyhavenHelper.app/keyhaven-guard      the guard it starts beside itself
#   lib/keyhaven/KeyhavenHelper.app/keyhaven-askpass    the agent's questions to the user
#   bin/keyhaven                                        a relative link to that program
#   share/applications/org.keyhaven.Keyhaven.desktop    the menu entry
#   share/metainfo/org.keyhaven.Keyhaven.metainfo.xml   AppStream data
#   share/dbus-1/services/org.keyhaven.Keyhaven.service D-Bus activation: Exec= the absolute
#                                                       path of bin/keyhaven, and on a bus that
#                                                       systemd runs, the unit below
#   share/dbus-1/interfaces/org.keyhaven.Keyhaven.xml   the interface it answers on the session bus
#   lib/systemd/user/keyhaven.service (prefix /usr), else share/systemd/user/keyhaven.service
#                                                       the systemd user unit (Type=dbus), where
#                                                       the user manager finds it for each prefix
#   share/icons/hicolor/scalable/apps/keyhaven.svg      the icon (the autostart entry names it
#                                                       too)
#   share/keyhaven/translations/keyhaven_*.qm           the translations (cmake/Translations.cmake)
#   share/man/man1/keyhaven.1.gz                        the manual page
#   share/doc/keyhaven/copyright, changelog.Debian.gz   licence and history (Debian's form)
set(KEYHAVEN_BUNDLE_DIR lib/keyhaven/KeyhavenHelper.app)

install(TARGETS keyhaven keyhaven-guard keyhaven-askpass RUNTIME DESTINATION ${KEYHAVEN_BUNDLE_DIR})
install(CODE [[
  set(link_dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/bin")
  file(MAKE_DIRECTORY "${link_dir}")
  file(REMOVE "${link_dir}/keyhaven")
  message(STATUS "Installing: ${link_dir}/keyhaven")
  file(CREATE_LINK ../lib/keyhaven/KeyhavenHelper.app/keyhaven "${link_dir}/keyhaven" SYMBOLIC)
]])

# The prefix is known only when installing (cmake --install --prefix, or CPack's /usr), and the
# bus needs an absolute Exec= path without DESTDIR.
install(CODE "set(keyhaven_service_template
  \"${CMAKE_CURRENT_SOURCE_DIR}/data/org.keyhaven.Keyhaven.service.in\")
set(keyhaven_unit_template \"${CMAKE_CURRENT_SOURCE_DIR}/data/keyhaven.service.in\")")
install(CODE [[
  get_filename_component(prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
  set(KEYHAVEN_PROGRAM "${prefix}/bin/keyhaven")
  set(service "$ENV{DESTDIR}${prefix}/share/dbus-1/services/org.keyhaven.Keyhaven.service")
  message(STATUS "Installing: ${service}")
  configure_file("${keyhaven_service_template}" "${service}" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${service}")
  # The user manager reads units from /usr/lib/systemd/user (where Debian puts them) and from
  # share/systemd/user under XDG_DATA_HOME (~/.local) and XDG_DATA_DIRS (/usr/local, /usr).
  if(prefix STREQUAL "/usr")
    set(unit_dir lib/systemd/user)
  else()
    set(unit_dir share/systemd/user)
  endif()
  set(unit "$ENV{DESTDIR}${prefix}/${unit_dir}/keyhaven.service")
  message(STATUS "Installing: ${unit}")
  configure_file("${keyhaven_unit_template}" "${unit}" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${unit}")
]])

install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/data/org.keyhaven.Keyhaven.desktop
  DESTINATION share/applications)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/data/org.keyhaven.Keyhaven.metainfo.xml
  DESTINATION share/metainfo)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/data/org.keyhaven.Keyhaven.xml
  DESTINATION share/dbus-1/interfaces)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/data/keyhaven.svg
  DESTINATION share/icons/hicolor/scalable/apps)

# The manual page carries the version; it and the changelog are compressed as Debian wants
# them (gzip -9n: no name or time stamp, so the same source gives the same bytes).
find_program(KEYHAVEN_GZIP gzip REQUIRED)
set(KEYHAVEN_DOC_DIR ${CMAKE_BINARY_DIR}/doc)
configure_file(data/keyhaven.1.in ${KEYHAVEN_DOC_DIR}/src/keyhaven.1 @ONLY)
# keyhaven_gzip(<source> <output name>): <output name>.gz in the doc folder.
function(keyhaven_gzip source name)
  add_custom_command(OUTPUT ${KEYHAVEN_DOC_DIR}/${name}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${KEYHAVEN_DOC_DIR}/${name}
    COMMAND ${KEYHAVEN_GZIP} -9nf ${KEYHAVEN_DOC_DIR}/${name}
    DEPENDS ${source}
    VERBATIM)
endfunction()
keyhaven_gzip(${KEYHAVEN_DOC_DIR}/src/keyhaven.1 keyhaven.1)
keyhaven_gzip(${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog changelog.Debian)
add_custom_target(keyhaven_docs ALL
  DEPENDS ${KEYHAVEN_DOC_DIR}/keyhaven.1.gz ${KEYHAVEN_DOC_DIR}/changelog.Debian.gz)

install(FILES ${KEYHAVEN_DOC_DIR}/keyhaven.1.gz DESTINATION share/man/man1)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/copyright
  ${KEYHAVEN_DOC_DIR}/changelog.Debian.gz
  DESTINATION share/doc/keyhaven)
