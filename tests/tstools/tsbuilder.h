#pragma once

#include "sectionfields.h"
#include "tspacket.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// How TsBuilder lays sections into packets.
struct Packetising {
    // Several sections share a packet when they fit; otherwise each
    // section starts in a packet of its own.
    bool packed = false;
    // Every packet carries an adaptation field with this
    // adaptation_field_length (flags 0, then stuffing); -1 for none.
    int adaptationFieldLength = -1;
};

// Builds a transport stream by hand, packet by packet: sections
// packetised on a PID with its own continuity counter, a pointer_field
// where a section starts and 0xFF stuffing after the last one, and null
// packets. The makers build whole sections with their CRC_32.
class TsBuilder {
public:
    // Appends the packets carrying `sections` on `pid`.
    void addSections(uint16_t pid, const std::vector<Bytes> &sections, const Packetising &how = {});
    void addSection(uint16_t pid, const Bytes &section, const Packetising &how = {});
    void addNullPackets(int count);
    // Leaves packet `index` (from 0) out, as a lost packet.
    void removePacket(size_t index);

    const Bytes &bytes() const { return m_stream; }
    size_t packetCount() const { return m_stream.size() / tsPacketSize; }
    // Writes the stream; false if the file cannot be written.
    bool writeFile(const std::string &path) const;

    // A long-form section: the 8-byte header, `payload`, CRC_32.
    static Bytes longSection(uint8_t tableId, uint16_t tableIdExtension, uint8_t version, uint8_t sectionNumber,
                             uint8_t lastSectionNumber, const Bytes &payload);
    // A PAT; an entry with program number 0 names the network PID.
    static Bytes pat(uint16_t transportStreamId, const std::vector<PatProgram> &programs, uint8_t version = 0);
    static Bytes pmt(uint16_t programNumber, uint16_t pcrPid, const std::vector<PmtStream> &streams,
                     uint8_t version = 0);
    // An SDT (tableIdSdtActual or tableIdSdtOther), each service with a
    // service_descriptor carrying its type, provider and name.
    static Bytes sdt(uint8_t tableId, uint16_t transportStreamId, uint16_t originalNetworkId,
                     const std::vector<SdtService> &services, uint8_t version = 0);
    // One NIT section (tableIdNitActual or tableIdNitOther), with a
    // network_name_descriptor when `networkName` is not empty.
    static Bytes nit(uint8_t tableId, uint16_t networkId, const std::string &networkName,
                     const std::vector<NitTransportStream> &transportStreams, uint8_t sectionNumber = 0,
                     uint8_t lastSectionNumber = 0, uint8_t version = 0);

private:
    void addPacket(uint16_t pid, bool unitStart, int adaptationFieldLength, const Bytes &payload);

    Bytes m_stream;
    std::map<uint16_t, uint8_t> m_nextContinuity;
};
