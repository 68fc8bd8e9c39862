#pragma once

#include <string>

// The libpcap filter that selects the stream's packets: "host <address>
// && port <port>". Only a dotted IPv4 address (four decimal numbers
// 0-255) and a decimal port 0-65535 may reach the filter text, so that
// what was stored by "server=" can never widen what is measured.
// False, and `filter` untouched, for anything else.
bool captureFilterFor(const std::string &address, const std::string &port, std::string *filter);
