#pragma once
// The console's typed lines: each becomes one read window of the daemon,
// sent on the controller library's serial line.

#include "client/serialline.h"

#include <string>
#include <vector>

using z540ctl::SerialLine;
using z540ctl::windowOf;

// The commands of a typed line: split at each ";" (a "\;" is a ";" of the
// command itself), blanks around each trimmed, empty ones left out, and
// the escapes \0 \r \n \\ \xHH turned into their bytes.
std::vector<std::string> splitCommands(const std::string &line);
