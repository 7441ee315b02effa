// Tells the service manager that started the process how it is doing: the
// datagram protocol of $NOTIFY_SOCKET ("READY=1" once every listening
// socket is bound, "STOPPING=1" when a stop begins). Nothing when the
// process was not started by one (no such variable), and nothing on
// Windows. Any thread; errors are ignored, as a lost notice must not stop
// the program.
#pragma once

#include <string>

void NotifyServiceManager(const std::string& AState);
