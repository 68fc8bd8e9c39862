#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The test's end of a FIFO that stands for a device, with every wait
// bounded: a test whose other end never comes fails after its limit
// instead of hanging in open(2) or read(2). Writes never raise SIGPIPE; a
// reader that went away is a failed write.
namespace fifoends {

// Opens the writing end, waiting up to `timeoutMs` for a reader to be
// there; -1 when none came. The descriptor is non-blocking.
int openWriter(const std::string &path, int timeoutMs);
// Opens the reading end at once, without waiting for a writer; -1 when
// the FIFO cannot be opened. The descriptor is non-blocking.
int openReader(const std::string &path);

// Writes every byte, waiting for room for up to `timeoutMs` in all; false
// when the reader went away or the time ran out.
bool writeAll(int fd, const uint8_t *bytes, size_t size, int timeoutMs);
bool writeAll(int fd, const std::vector<uint8_t> &bytes, int timeoutMs);

// Reads until `count` bytes arrived, the writer closed, or `timeoutMs`
// passed; what arrived. An end of file before any writer came is waited
// through (a FIFO without a writer reads as ended).
std::vector<uint8_t> readUpTo(int fd, size_t count, int timeoutMs);
// Reads until the writer closed its end or `timeoutMs` passed.
std::vector<uint8_t> readToEnd(int fd, int timeoutMs);

} // namespace fifoends
