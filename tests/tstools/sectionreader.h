#pragma once

#include "tspacket.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Reassembles the PSI/SI sections of a transport stream, independently of
// GStreamer and of the daemon: the source of the section bytes a test
// expects. The stream is a sequence of 188-byte packets from its first
// byte; a packet without the sync byte, with transport_error_indicator set,
// or with impossible lengths counts as lost.
//
// A section is given as its bytes from table_id to the end of CRC_32 (or
// to the end of a short-form section). A section that lost a packet (a
// continuity_counter jump, a pointer_field cutting it short) is left out,
// and so is a long-form section whose CRC_32 does not match.
class SectionReader {
public:
    explicit SectionReader(Bytes stream);
    // Reads the whole file; throws std::runtime_error if it cannot.
    static SectionReader fromFile(const std::string &path);

    // Every complete section on `pid`, in order of arrival, repeats included.
    std::vector<Bytes> sections(uint16_t pid) const;
    // The first complete section with `tableId` on `pid`.
    std::optional<Bytes> firstSection(uint16_t pid, uint8_t tableId) const;
    // The sections with `tableId` on `pid` by section_number, the first
    // arrival of each number.
    std::map<int, Bytes> sectionsByNumber(uint16_t pid, uint8_t tableId) const;

    // From the first PAT: program_number to PMT PID, program 0 left out.
    std::map<uint16_t, uint16_t> pmtPids() const;
    // From the first PAT: the network PID (program 0), if it names one.
    std::optional<uint16_t> networkPid() const;

    size_t packetCount() const { return m_stream.size() / tsPacketSize; }

private:
    Bytes m_stream;
};
