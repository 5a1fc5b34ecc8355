# Installed layout:
#   lib/keyhaven/KeyhavenHelper.app/keyhaven         the application bundle and its program
#   lib/keyhaven/KeyhavenHelper.app/keyhaven-guard   the guard it starts beside itself
#   bin/keyhaven                                     a relative link to that program
#   share/applications/keyhaven.desktop              the menu entry
#   share/icons/hicolor/scalable/apps/keyhaven.svg
set(KEYHAVEN_BUNDLE_DIR lib/keyhaven/KeyhavenHelper.app)

install(TARGETS keyhaven keyhaven-guard RUNTIME DESTINATION ${KEYHAVEN_BUNDLE_DIR})
install(CODE [[
  set(link_dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/bin")
  file(MAKE_DIRECTORY "${link_dir}")
  file(REMOVE "${link_dir}/keyhaven")
  message(STATUS "Installing: ${link_dir}/keyhaven")
  file(CREATE_LINK ../lib/keyhaven/KeyhavenHelper.app/keyhaven "${link_dir}/keyhaven" SYMBOLIC)
]])
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/data/keyhaven.desktop DESTINATION share/applications)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/data/keyhaven.svg
  DESTINATION share/icons/hicolor/scalable/apps)
