#include "tsbuilder.h"

#include "crc32mpeg.h"

#include <fstream>
#include <set>
#include <stdexcept>

namespace {

void put16(Bytes &out, unsigned value)
{
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

// A 12-bit length after 4 reserved bits set to 1.
void putLength12(Bytes &out, size_t length) { put16(out, 0xF000 | static_cast<unsigned>(length)); }

// A 13-bit PID after 3 reserved bits set to 1.
void putPid(Bytes &out, uint16_t pid) { put16(out, 0xE000 | pid); }

void putString(Bytes &out, const std::string &text)
{
    out.push_back(static_cast<uint8_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

void putDescriptor(Bytes &out, uint8_t tag, const Bytes &body)
{
    out.push_back(tag);
    out.push_back(static_cast<uint8_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
}

} // namespace

void TsBuilder::addSections(uint16_t pid, const std::vector<Bytes> &sections, const Packetising &how)
{
    if (!how.packed && sections.size() > 1) {
        for (const Bytes &section : sections)
            addSection(pid, section, how);
        return;
    }
    Bytes data;
    std::set<size_t> starts;
    for (const Bytes &section : sections) {
        starts.insert(data.size());
        data.insert(data.end(), section.begin(), section.end());
    }
    const size_t adaptationBytes = how.adaptationFieldLength < 0 ? 0 : 1 + how.adaptationFieldLength;
    // Room for at least a pointer_field and one byte of section.
    if (adaptationBytes + 2 > tsPacketSize - tsHeaderSize)
        throw std::invalid_argument("adaptation field leaves no room for a payload");
    const size_t capacity = tsPacketSize - tsHeaderSize - adaptationBytes;
    size_t at = 0;
    while (at < data.size()) {
        auto next = starts.lower_bound(at);
        Bytes payload;
        size_t end = std::min(data.size(), at + capacity);
        bool unitStart = false;
        if (next != starts.end() && *next < at + capacity - 1) {
            // A section starts here: the pointer_field says where.
            unitStart = true;
            payload.push_back(static_cast<uint8_t>(*next - at));
            end = std::min(data.size(), at + capacity - 1);
        } else if (next != starts.end() && *next < end) {
            // The next section would start on the last byte: it starts in
            // the next packet, this one ends with stuffing.
            end = *next;
        }
        payload.insert(payload.end(), data.begin() + at, data.begin() + end);
        addPacket(pid, unitStart, how.adaptationFieldLength, payload);
        at = end;
    }
}

void TsBuilder::addSection(uint16_t pid, const Bytes &section, const Packetising &how)
{
    addSections(pid, std::vector<Bytes>{section}, how);
}

void TsBuilder::addNullPackets(int count)
{
    for (int i = 0; i < count; ++i) {
        Bytes packet(tsPacketSize, tsStuffingByte);
        packet[0] = tsSyncByte;
        packet[1] = tsNullPid >> 8;
        packet[2] = tsNullPid & 0xFF;
        packet[3] = 0x10; // payload only, counter 0
        m_stream.insert(m_stream.end(), packet.begin(), packet.end());
    }
}

void TsBuilder::removePacket(size_t index)
{
    if (index >= packetCount())
        throw std::out_of_range("no such packet");
    auto begin = m_stream.begin() + static_cast<std::ptrdiff_t>(index * tsPacketSize);
    m_stream.erase(begin, begin + tsPacketSize);
}

bool TsBuilder::writeFile(const std::string &path) const
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char *>(m_stream.data()), static_cast<std::streamsize>(m_stream.size()));
    return static_cast<bool>(file);
}

void TsBuilder::addPacket(uint16_t pid, bool unitStart, int adaptationFieldLength, const Bytes &payload)
{
    uint8_t &continuity = m_nextContinuity[pid];
    Bytes packet;
    packet.push_back(tsSyncByte);
    packet.push_back(static_cast<uint8_t>((unitStart ? 0x40 : 0x00) | (pid >> 8)));
    packet.push_back(static_cast<uint8_t>(pid));
    packet.push_back(static_cast<uint8_t>((adaptationFieldLength < 0 ? 0x10 : 0x30) | continuity));
    continuity = (continuity + 1) & 0x0F;
    if (adaptationFieldLength >= 0) {
        packet.push_back(static_cast<uint8_t>(adaptationFieldLength));
        if (adaptationFieldLength > 0) {
            packet.push_back(0x00); // no flags
            packet.insert(packet.end(), adaptationFieldLength - 1, tsStuffingByte);
        }
    }
    packet.insert(packet.end(), payload.begin(), payload.end());
    packet.resize(tsPacketSize, tsStuffingByte);
    m_stream.insert(m_stream.end(), packet.begin(), packet.end());
}

Bytes TsBuilder::longSection(uint8_t tableId, uint16_t tableIdExtension, uint8_t version, uint8_t sectionNumber,
                             uint8_t lastSectionNumber, const Bytes &payload)
{
    const size_t sectionLength = longSectionHeaderSize - 3 + payload.size() + sectionCrcSize;
    // section_syntax_indicator 1; the next bit is '0' in the PSI tables and
    // reserved_future_use (1) in the DVB SI tables; two reserved bits 1.
    const unsigned flags = tableId < tableIdNitActual ? 0xB000 : 0xF000;
    Bytes section{tableId};
    put16(section, flags | static_cast<unsigned>(sectionLength));
    put16(section, tableIdExtension);
    section.push_back(static_cast<uint8_t>(0xC0 | ((version & 0x1F) << 1) | 0x01)); // current_next 1
    section.push_back(sectionNumber);
    section.push_back(lastSectionNumber);
    section.insert(section.end(), payload.begin(), payload.end());
    const uint32_t crc = crc32Mpeg(section.data(), section.size());
    put16(section, crc >> 16);
    put16(section, crc & 0xFFFF);
    return section;
}

Bytes TsBuilder::pat(uint16_t transportStreamId, const std::vector<PatProgram> &programs, uint8_t version)
{
    Bytes payload;
    for (const PatProgram &program : programs) {
        put16(payload, program.programNumber);
        putPid(payload, program.pid);
    }
    return longSection(tableIdPat, transportStreamId, version, 0, 0, payload);
}

Bytes TsBuilder::pmt(uint16_t programNumber, uint16_t pcrPid, const std::vector<PmtStream> &streams, uint8_t version)
{
    Bytes payload;
    putPid(payload, pcrPid);
    putLength12(payload, 0); // no program_info descriptors
    for (const PmtStream &stream : streams) {
        payload.push_back(stream.streamType);
        putPid(payload, stream.pid);
        putLength12(payload, 0);
    }
    return longSection(tableIdPmt, programNumber, version, 0, 0, payload);
}

Bytes TsBuilder::sdt(uint8_t tableId, uint16_t transportStreamId, uint16_t originalNetworkId,
                     const std::vector<SdtService> &services, uint8_t version)
{
    Bytes payload;
    put16(payload, originalNetworkId);
    payload.push_back(0xFF); // reserved_future_use
    for (const SdtService &service : services) {
        Bytes descriptor{service.serviceType};
        putString(descriptor, service.provider);
        putString(descriptor, service.name);
        Bytes descriptors;
        putDescriptor(descriptors, serviceDescriptorTag, descriptor);
        put16(payload, service.serviceId);
        payload.push_back(0xFC); // no EIT
        // running_status 4 (running), free_CA_mode 0, descriptors_loop_length
        put16(payload, (4u << 13) | static_cast<unsigned>(descriptors.size()));
        payload.insert(payload.end(), descriptors.begin(), descriptors.end());
    }
    return longSection(tableId, transportStreamId, version, 0, 0, payload);
}

Bytes TsBuilder::nit(uint8_t tableId, uint16_t networkId, const std::string &networkName,
                     const std::vector<NitTransportStream> &transportStreams, uint8_t sectionNumber,
                     uint8_t lastSectionNumber, uint8_t version)
{
    Bytes networkDescriptors;
    if (!networkName.empty())
        putDescriptor(networkDescriptors, networkNameDescriptorTag, Bytes(networkName.begin(), networkName.end()));
    Bytes loop;
    for (const NitTransportStream &ts : transportStreams) {
        put16(loop, ts.transportStreamId);
        put16(loop, ts.originalNetworkId);
        putLength12(loop, 0); // no transport descriptors
    }
    Bytes payload;
    putLength12(payload, networkDescriptors.size());
    payload.insert(payload.end(), networkDescriptors.begin(), networkDescriptors.end());
    putLength12(payload, loop.size());
    payload.insert(payload.end(), loop.begin(), loop.end());
    return longSection(tableId, networkId, version, sectionNumber, lastSectionNumber, payload);
}
