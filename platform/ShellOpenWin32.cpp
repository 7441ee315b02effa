#include "platform/ShellOpen.h"

#include <windows.h>
#include <shellapi.h>

// The shell finds the program itself on Windows.
std::string ShellOpenProgram;

void ShellOpenDocument(void* AWindowHandle, const std::string& ADocument) {
    ShellExecuteA(static_cast<HWND>(AWindowHandle), "OPEN", ADocument.c_str(), "", "", SW_SHOW);
}
