# The translations of every visible text: translations/keyhaven_<language>.ts, kept up to date
# from the sources with `cmake --build build --target update_translations` (lupdate), and
# compiled by lrelease into share/keyhaven/translations/keyhaven_<language>.qm, in the build tree
# as in the installed one, where the program looks for them beside its bundle.
find_package(Qt6 6.4 REQUIRED COMPONENTS LinguistTools)

set(KEYHAVEN_TS_FILES ${CMAKE_SOURCE_DIR}/translations/keyhaven_de.ts)
set(KEYHAVEN_QM_DIR ${CMAKE_BINARY_DIR}/share/keyhaven/translations)
set_source_files_properties(${KEYHAVEN_TS_FILES} PROPERTIES OUTPUT_LOCATION ${KEYHAVEN_QM_DIR})
# Every source of the application's own (not the guard's, which shows nothing).
file(GLOB_RECURSE KEYHAVEN_TRANSLATED_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/src/*.cpp ${CMAKE_SOURCE_DIR}/src/*.h ${CMAKE_SOURCE_DIR}/src/*.ui)
list(FILTER KEYHAVEN_TRANSLATED_SOURCES EXCLUDE REGEX "/src/(guard|posix)/")
qt_add_translations(keyhaven
  TS_FILES ${KEYHAVEN_TS_FILES}
  SOURCES ${KEYHAVEN_TRANSLATED_SOURCES}
  LUPDATE_OPTIONS -no-obsolete -locations none
  QM_FILES_OUTPUT_VARIABLE KEYHAVEN_QM_FILES)
install(FILES ${KEYHAVEN_QM_FILES} DESTINATION share/keyhaven/translations)
