# A Windows cross build runs its test programs under Wine: CMake puts Wine in front of
# every program of the build that a test runs. Wine keeps its state in a prefix of its
# own below the build folder; no display is needed, the tests are console programs.
#
# The wine_session fixture makes the prefix (the first time) and starts Wine's server
# with its background processes before any test, with their output going nowhere:
# otherwise every test would start them anew, and they would hold the test's output
# open until they wind down, seconds after the test ended. The server stays for 30
# seconds after the last program ends (one already running is used as it is); the
# cleanup stops it at once.
find_program(QUORVANE_WINE NAMES wine64 wine PATHS /usr/lib/wine REQUIRED)
find_program(QUORVANE_WINESERVER NAMES wineserver64 wineserver PATHS /usr/lib/wine REQUIRED)
set(quorvane_wine_environment ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY
    WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=)
set(CMAKE_CROSSCOMPILING_EMULATOR ${quorvane_wine_environment} ${QUORVANE_WINE})

add_test(NAME wine_session_start
         COMMAND ${quorvane_wine_environment} sh -c "exec >/dev/null 2>&1; \"$0\" -p30; \"$1\" wineboot --init"
                 ${QUORVANE_WINESERVER} ${QUORVANE_WINE})
# A server that has already gone is as good as a stopped one.
add_test(NAME wine_session_stop
         COMMAND ${quorvane_wine_environment} sh -c "\"$0\" -k 2>/dev/null || true" ${QUORVANE_WINESERVER})
set_tests_properties(wine_session_start PROPERTIES FIXTURES_SETUP wine)
set_tests_properties(wine_session_stop PROPERTIES FIXTURES_CLEANUP wine)
