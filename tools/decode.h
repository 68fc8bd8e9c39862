#pragma once
// Readable forms of the daemon's replies, chosen by the command that asked
// for them. Every decoder checks lengths before it reads and says
// "truncated" or "CRC error" for damaged input; none of them throws.

#include "client/replies.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace decode {

// One PSI/SI section (PAT, PMT, NIT, SDT) from its table_id byte: its
// fields, one per line, or a line naming the damage. `consumed` is set to
// the section's length (all of `size` when it is truncated).
std::string section(const uint8_t *data, size_t size, size_t *consumed);
// Sections one after the other, as "getnit?" sends them.
std::string sections(const std::string &bytes);

// The 28-byte reply of "getethernetmes?" as named fields with units.
std::string measurement(const std::string &bytes);

// The values of a "getiat?" reply ("1000;1002;"); false when it is not one.
using z540ctl::parseIats;
struct IatStatistics {
    size_t count = 0;
    long long min = 0, median = 0, p99 = 0, max = 0;
    double mean = 0;
};
IatStatistics iatStatistics(std::vector<long long> values);
// Counts of `values` in `bins` equal bins from `low` to `high`; values
// outside the range are not counted.
std::vector<size_t> histogram(const std::vector<long long> &values, size_t bins, long long low, long long high);
// Statistics and a histogram from the min to the p99 drawn in text (one
// late packet or the first one after a pause would squash it otherwise).
std::string iats(const std::string &bytes);

// The EBS replies ("*0C_d.SX", "*17_a...", "*32_e...", "*07_o.$").
std::string ebs(const std::string &bytes);
// A T2-MI frame: the header of each T2-MI packet it holds.
std::string t2miFrame(const std::string &bytes);
// Text as it is when printable, otherwise a hex dump with the text beside.
std::string raw(const std::string &bytes);

// The reply to `command` in readable form.
std::string reply(const std::string &command, const std::string &bytes);

} // namespace decode
