# The Windows program's window under wine, on a virtual X server that the
# test starts itself. win_window_test.py drives vadro.exe with xdotool, reads
# its windows back with vadro_window_probe (run in the same wine session),
# relays traffic through it and saves a screenshot of each look in
# <build>/window-screenshots. Included from app/CMakeLists.txt on Windows.

# Built in every Windows build (it must compile cleanly there too), run only
# where Windows programs can run here.
add_executable(vadro_window_probe ${CMAKE_SOURCE_DIR}/tests/gui/WindowProbeWin32.cpp)
target_link_libraries(vadro_window_probe PRIVATE user32)

# Off by default: on a busy machine the window under wine sometimes took
# longer than the test's bounds to appear. Turn on with -DVADRO_WINE_WINDOW_TEST=ON.
option(VADRO_WINE_WINDOW_TEST "Run the window test under wine and Xvfb" OFF)
if(NOT CMAKE_CROSSCOMPILING_EMULATOR OR NOT VADRO_WINE_WINDOW_TEST)
  return()
endif()

# Debian's own python3 first: it needs nothing from the environment.
find_program(VADRO_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(VADRO_PYTHON3 python3)
add_test(NAME vadro_window
         COMMAND ${VADRO_PYTHON3} ${CMAKE_SOURCE_DIR}/tests/gui/win_window_test.py
                 --wine-run ${CMAKE_CROSSCOMPILING_EMULATOR}
                 --prefix ${CMAKE_BINARY_DIR}/wineprefix-window
                 --program $<TARGET_FILE:vadro>
                 --probe $<TARGET_FILE:vadro_window_probe>
                 --screenshots ${CMAKE_BINARY_DIR}/window-screenshots
         WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
# Its own wine prefix and wine server: the unit tests' wine processes in the
# build's own prefix are never touched by its clean-up.
set_tests_properties(vadro_window PROPERTIES TIMEOUT 600)
