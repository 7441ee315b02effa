// The window system's toolkit backend of this build: FLTK on Linux, Win32
// on Windows. Main thread only.
#pragma once

#include <memory>

#include "platform/Toolkit.h"

// Opens the display; null when none can be opened (no display configured,
// or the connection fails), and the tool then runs without a window.
std::unique_ptr<TToolkitBackend> CreateWindowBackend();
