// What a desktop reads of a top-level window to group it under its entry
// and show it in a dock: read from the X server, outside the program.
#pragma once

#include <string>
#include <vector>

struct TDesktopLook {
    std::string Instance;  // WM_CLASS, instance name
    std::string Class;     // WM_CLASS, class name
    // _NET_WM_ICON: per size, width, height, then width x height pixels of
    // 0xAARRGGBB.
    std::vector<unsigned long> Icons;
};

// Empty when the display cannot be opened or the window has none of it.
TDesktopLook DesktopLook(const std::string& ADisplay, unsigned long AWindow);
