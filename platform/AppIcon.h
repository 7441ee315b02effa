// What the desktop knows the program's windows by: their class, and the
// program's icon in several sizes, as PNG files built into the program.
#pragma once

#include <cstddef>
#include <span>

struct TAppIconImage {
    int Size;  // width and height in pixels
    const unsigned char* Png;
    std::size_t Length;
};

// Both defined by the program (app/AppIcon.cpp), which owns the icon.

// The window class the desktop entry names (StartupWMClass).
const char* AppWindowClass();
std::span<const TAppIconImage> AppIconImages();
