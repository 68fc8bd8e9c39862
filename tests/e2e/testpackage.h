#pragma once

#include <cstddef>
#include <string>

class VirtualBoard;

// A real Debian package of about `payloadBytes` (random, stored
// uncompressed), built with dpkg-deb in the board's work directory; empty
// when dpkg-deb fails.
std::string makeTestPackage(const VirtualBoard &board, size_t payloadBytes, unsigned seed);

// The CRC-32/MPEG-2 of `bytes` as the update sends it: least significant
// byte first.
std::string updateCrcBytes(const std::string &bytes);
