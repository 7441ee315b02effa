// Where the running program's file is, so that files installed beside it
// can be found whatever the folder it was started from.
#pragma once

#include <string>

// The absolute path of the running program; empty when the system cannot
// tell.
std::string ExecutablePath();
