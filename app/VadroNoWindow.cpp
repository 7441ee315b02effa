// Builds without a window system's toolkit: the tool always runs without a
// window.
#include "platform/ToolkitWindow.h"

std::unique_ptr<TToolkitBackend> CreateWindowBackend() { return nullptr; }
