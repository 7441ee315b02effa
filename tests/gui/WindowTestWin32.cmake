# The Windows program's window under wine, on a virtual X server that the
# test starts itself. win_window_test.py drives vadro.exe with xdotool, reads
# its windows back with vadro_window_probe (run in the same wine session),
# relays traffic through it and saves a screenshot of each look in
# <build>/window-screenshots. Included from app/CMakeLists.txt on Windows.

# Built in every Windows build (it must compile cleanly there too), run only
# where Windows programs can run here.
add_executable(vadro_window_probe ${CMAKE_SOURCE_DIR}/tests/gui/WindowProbeWin32.cpp)
target_link_libraries(vadro_window_probe PRIVATE user32)

# On wherever Windows programs run here; -DVADRO_WINE_WINDOW_TEST=OFF leaves
# it out.
option(VADRO_WINE_WINDOW_TEST "Run the window test under wine and Xvfb" ON)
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
                 --time-limit 900
         WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
# Its own wine prefix and wine server: the unit tests' wine processes in the
# build's own prefix are never touched by its clean-up. A fresh prefix on a
# loaded machine takes minutes; the test keeps to its own time limit, well
# below CTest's, so that it always ends its wine session and Xvfb itself.
set_tests_properties(vadro_window PROPERTIES TIMEOUT 1200 RESOURCE_LOCK wine)
