# A Windows cross build runs its test programs under Wine: CMake puts a small wrapper
# (wine-run, made here) in front of every program of the build that a test runs. Wine
# keeps its state in a prefix of its own below the build folder.
#
# Two fixtures come before any Wine test:
# - windows_display: an Xvfb display of the tests' own with the openbox window manager,
#   so that the window's tests meet a real window system (decorations, close requests);
#   wine-run puts every Windows program on it. Console programs never touch it.
# - wine: makes the prefix (the first time) and starts Wine's server with its background
#   processes, with their output going nowhere: otherwise every test would start them
#   anew, and they would hold the test's output open until they wind down, seconds after
#   the test ended. The server stays for 30 seconds after the last program ends (one
#   already running is used as it is); the cleanup stops it at once.
find_program(QUORVANE_WINE NAMES wine64 wine PATHS /usr/lib/wine REQUIRED)
find_program(QUORVANE_WINESERVER NAMES wineserver64 wineserver PATHS /usr/lib/wine REQUIRED)
set(QUORVANE_WINE_PREFIX ${CMAKE_BINARY_DIR}/wineprefix)
set(QUORVANE_TEST_DISPLAY_FILE ${CMAKE_BINARY_DIR}/windows-display/display)
set(QUORVANE_WINE_RUN ${CMAKE_BINARY_DIR}/wine-run)
file(CONFIGURE OUTPUT ${QUORVANE_WINE_RUN} @ONLY CONTENT [[#!/bin/sh
# Runs a Windows program of the build under Wine, in the build's own prefix, on the
# tests' display while there is one.
WINEPREFIX='@QUORVANE_WINE_PREFIX@'
WINEDEBUG=-all
WINEDLLOVERRIDES='mscoree,mshtml='
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES
unset WAYLAND_DISPLAY
if [ -s '@QUORVANE_TEST_DISPLAY_FILE@' ]; then
  DISPLAY=$(cat '@QUORVANE_TEST_DISPLAY_FILE@')
  export DISPLAY
else
  unset DISPLAY
fi
exec '@QUORVANE_WINE@' "$@"
]])
file(CHMOD ${QUORVANE_WINE_RUN} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
     WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORVANE_WINE_RUN})

add_test(NAME windows_display_start
         COMMAND sh ${PROJECT_SOURCE_DIR}/tests/windows/test-display.sh start ${QUORVANE_TEST_DISPLAY_FILE})
add_test(NAME windows_display_stop
         COMMAND sh ${PROJECT_SOURCE_DIR}/tests/windows/test-display.sh stop ${QUORVANE_TEST_DISPLAY_FILE})
set_tests_properties(windows_display_start PROPERTIES FIXTURES_SETUP windows_display)
set_tests_properties(windows_display_stop PROPERTIES FIXTURES_CLEANUP windows_display)

add_test(NAME wine_session_start
         COMMAND sh -c "exec >/dev/null 2>&1; WINEPREFIX=\"$2\" \"$0\" -p30; \"$1\" wineboot --init"
                 ${QUORVANE_WINESERVER} ${QUORVANE_WINE_RUN} ${QUORVANE_WINE_PREFIX})
# A server that has already gone is as good as a stopped one.
add_test(NAME wine_session_stop
         COMMAND sh -c "WINEPREFIX=\"$1\" \"$0\" -k 2>/dev/null || true" ${QUORVANE_WINESERVER} ${QUORVANE_WINE_PREFIX})
set_tests_properties(wine_session_start PROPERTIES FIXTURES_SETUP wine FIXTURES_REQUIRED windows_display)
set_tests_properties(wine_session_stop PROPERTIES FIXTURES_CLEANUP wine)
