#pragma once
// The PSI/SI sections the daemon hands back ("streaminfo?", "getnit?",
// "getpmt?"): read from their table_id byte with their length and CRC_32
// checked, and their tables (PAT, PMT, SDT, NIT) decoded. Every read is
// bounded by the bytes given; nothing throws.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace z540ctl {

enum class SectionCheck {
    ok,        // whole, long form, CRC_32 matches
    truncated, // fewer bytes than the header or its section_length tell
    tooShort,  // a short-form section, or one too short to hold a CRC_32
    crcError,  // the CRC_32 does not match
};

struct Section {
    uint8_t tableId = 0;
    uint16_t tableIdExtension = 0; // the program, network or transport stream the table is about
    uint8_t version = 0;
    bool currentNext = false;
    uint8_t sectionNumber = 0;
    uint8_t lastSectionNumber = 0;
    std::vector<uint8_t> bytes; // the whole section, table_id to CRC_32
};

struct SectionRead {
    SectionCheck check = SectionCheck::truncated;
    // The bytes the section takes: its length when the header could be
    // read and that many bytes are there, otherwise all that was given.
    size_t consumed = 0;
    size_t length = 0;     // the length its header tells (0 without a header)
    uint32_t carriedCrc = 0;  // with crcError: the CRC_32 it carries
    uint32_t computedCrc = 0; // and the one of its bytes
    Section section;       // filled in when check is ok
};

// Reads one section from `data`.
SectionRead readSection(const uint8_t *data, size_t size);
// Reads the sections that follow each other in `bytes` (as "getnit?"
// sends them); stops at the first that is not ok, which is the last entry.
std::vector<SectionRead> readSections(const std::string &bytes);

struct Descriptor {
    uint8_t tag = 0;
    std::vector<uint8_t> data;
};

struct PatProgram {
    uint16_t programNumber = 0; // 0: the NIT's PID
    uint16_t pid = 0;
};
struct Pat {
    uint16_t transportStreamId = 0;
    std::vector<PatProgram> programs;
};

struct PmtStream {
    uint8_t streamType = 0;
    uint16_t pid = 0;
    std::vector<Descriptor> descriptors;
};
struct Pmt {
    uint16_t programNumber = 0;
    uint16_t pcrPid = 0;
    std::vector<Descriptor> descriptors;
    std::vector<PmtStream> streams;
};

struct SdtService {
    uint16_t serviceId = 0;
    uint8_t runningStatus = 0;
    bool scrambled = false;
    std::vector<Descriptor> descriptors;
    // From its service descriptor (tag 0x48), when it has a readable one.
    bool described = false;
    uint8_t serviceType = 0;
    std::string provider; // UTF-8
    std::string name;     // UTF-8
};
struct Sdt {
    uint16_t transportStreamId = 0;
    uint16_t originalNetworkId = 0;
    std::vector<SdtService> services;
};

struct NitStream {
    uint16_t transportStreamId = 0;
    uint16_t originalNetworkId = 0;
    std::vector<Descriptor> descriptors;
};
struct Nit {
    uint16_t networkId = 0;
    std::vector<Descriptor> descriptors;
    bool named = false; // it has a network name descriptor (tag 0x40)
    std::string name;   // UTF-8
    std::vector<NitStream> streams;
};

// The tables of a section that read ok; false when it is not that table
// or a loop of it runs past its end.
bool decodePat(const Section &section, Pat *pat);
bool decodePmt(const Section &section, Pmt *pmt);
bool decodeSdt(const Section &section, Sdt *sdt);
bool decodeNit(const Section &section, Nit *nit);

// A DVB text field in UTF-8: a leading character table byte is taken
// away; UTF-8 (0x15) is kept, UCS-2 (0x11) converted, the one-byte tables
// read as Latin-1 (exact for ISO 8859-1, near for the others), control
// codes dropped.
std::string dvbText(const uint8_t *data, size_t size);

} // namespace z540ctl
