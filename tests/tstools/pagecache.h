#pragma once

#include <string>

// What the kernel's page cache holds of a file: whether what was written
// to it has reached its disk. Reads /proc/self/pagemap and
// /proc/kpageflags, which need root.
namespace pagecache {

// The pages of `path` in [offset, offset + length) that hold data not
// yet written to the disk; -1 when that cannot be told (no root, no
// kpageflags, the file cannot be mapped).
int dirtyPages(const std::string &path, long long offset, long long length);

// Why dirtyPages cannot tell anything about files in `directory` (it is
// in memory only, or the page flags cannot be read); empty when it can.
std::string unavailableReason(const std::string &directory);

} // namespace pagecache
