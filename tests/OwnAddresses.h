// The machine's own IPv6 addresses as the system lists its interfaces, read
// apart from the stacks so that a test can hold what a stack reports
// against them. A link-local one carries its zone as a number.
#pragma once

#include <string>
#include <vector>

std::vector<std::string> SystemIPv6Addresses();
