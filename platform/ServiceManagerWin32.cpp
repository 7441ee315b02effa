/*
 * Accepts the notification and ignores its text; the body is empty.
 */
#include "platform/ServiceManager.h"

void NotifyServiceManager(const std::string&) {}
