#pragma once

#include "tspacket.h"

#include <cstdint>
#include <string>
#include <vector>

// The fields of the PSI/SI tables the tests build and read back
// (ISO 13818-1 PAT and PMT, EN 300 468 SDT and NIT), and decoders that
// read them out of a section's bytes (table_id to CRC_32). The decoders
// check every length and return what they could read; a section cut short
// gives fewer entries, never a read past its end.

struct PatProgram {
    uint16_t programNumber = 0; // 0: the entry names the network (NIT) PID
    uint16_t pid = 0;
};

struct PmtStream {
    uint8_t streamType = 0;
    uint16_t pid = 0;
};

struct SdtService {
    uint16_t serviceId = 0;
    uint8_t serviceType = 0x01; // digital television
    std::string provider;
    std::string name;
};

struct NitTransportStream {
    uint16_t transportStreamId = 0;
    uint16_t originalNetworkId = 0;
};

// Table ids used by the tests.
constexpr uint8_t tableIdPat = 0x00;
constexpr uint8_t tableIdPmt = 0x02;
constexpr uint8_t tableIdNitActual = 0x40;
constexpr uint8_t tableIdNitOther = 0x41;
constexpr uint8_t tableIdSdtActual = 0x42;
constexpr uint8_t tableIdSdtOther = 0x46;

constexpr uint8_t serviceDescriptorTag = 0x48;
constexpr uint8_t networkNameDescriptorTag = 0x40;

// The bytes of the section header before a long section's payload, and of its CRC_32.
constexpr size_t longSectionHeaderSize = 8;
constexpr size_t sectionCrcSize = 4;

// Header fields of a section; -1 when the section is too short to hold them.
int sectionTableId(const Bytes &section);
bool sectionSyntaxIndicator(const Bytes &section);
int sectionTableIdExtension(const Bytes &section);
int sectionVersion(const Bytes &section);
int sectionNumber(const Bytes &section);
int lastSectionNumber(const Bytes &section);

std::vector<PatProgram> patPrograms(const Bytes &patSection);
std::vector<PmtStream> pmtStreams(const Bytes &pmtSection);
// The services and, from each one's service_descriptor, its type and names.
std::vector<SdtService> sdtServices(const Bytes &sdtSection);
