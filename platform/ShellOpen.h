// Hands a document (a web address, a mail link, a file, ...) to the
// operating system, which opens it with the program registered for its kind.
// The outcome is not reported: a document that cannot be opened fails
// silently. Main thread only.
#pragma once

#include <string>

// AWindowHandle is the window asking (the parent of any dialog the system
// shows), or null. Returns at once; the opener runs on its own.
void ShellOpenDocument(void* AWindowHandle, const std::string& ADocument);

// The program that opens documents where it is a separate program
// ("xdg-open" on Linux, searched on PATH); tests point it elsewhere.
extern std::string ShellOpenProgram;
