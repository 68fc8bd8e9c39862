#include "streamframes.h"

namespace streamframes {

namespace {

void put16(std::vector<uint8_t> &bytes, size_t offset, uint16_t value)
{
    bytes[offset] = static_cast<uint8_t>(value >> 8);
    bytes[offset + 1] = static_cast<uint8_t>(value);
}

void append(std::vector<uint8_t> &bytes, std::initializer_list<uint8_t> values)
{
    bytes.insert(bytes.end(), values);
}

constexpr size_t ipOffset = 14;
constexpr size_t udpOffset = ipOffset + 20;

} // namespace

void appendTsPacket(std::vector<uint8_t> &payload, const TsPacket &packet, int size)
{
    size_t start = payload.size();
    payload.resize(start + static_cast<size_t>(size), 0xFF);
    uint8_t *ts = &payload[start];
    ts[0] = 0x47;
    ts[1] = static_cast<uint8_t>((packet.pid >> 8) & 0x1F);
    ts[2] = static_cast<uint8_t>(packet.pid);
    ts[3] = static_cast<uint8_t>(packet.afc | (packet.cc & 0x0F));
    if (packet.afc & 0x20) {
        ts[4] = 183;                              // adaptation field to the end of the 188 bytes
        ts[5] = packet.discontinuity ? 0x80 : 0x00;
    } else {
        ts[4] = 0x00;
        ts[5] = 0x00;
    }
}

std::vector<uint8_t> tsPayload(uint16_t pid, uint8_t firstCc, int count, int size)
{
    std::vector<uint8_t> payload;
    for (int i = 0; i < count; ++i)
        appendTsPacket(payload, {pid, static_cast<uint8_t>((firstCc + i) & 0x0F)}, size);
    return payload;
}

std::vector<uint8_t> frame(const std::vector<uint8_t> &payload, bool overRtp)
{
    std::vector<uint8_t> bytes;
    // Ethernet: the multicast MAC of 239.0.0.1, a local source, IPv4.
    append(bytes, {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x02, 0x08, 0x00});
    // IPv4 without options, 10.0.0.2 to 239.0.0.1, UDP.
    append(bytes, {0x45, 0x00, 0, 0, 0x12, 0x34, 0x40, 0x00, 64, 17, 0, 0, 10, 0, 0, 2, 239, 0, 0, 1});
    // UDP from port 5000 to 1234, no checksum.
    append(bytes, {0x13, 0x88, 0x04, 0xD2, 0, 0, 0, 0});
    if (overRtp)
        append(bytes, {0x80, 33, 0x00, 0x01, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78});
    bytes.insert(bytes.end(), payload.begin(), payload.end());

    put16(bytes, ipOffset + 2, static_cast<uint16_t>(bytes.size() - ipOffset));
    uint32_t sum = 0;
    for (size_t i = ipOffset; i < udpOffset; i += 2)
        sum += (bytes[i] << 8) | bytes[i + 1];
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    put16(bytes, ipOffset + 10, static_cast<uint16_t>(~sum));
    setUdpLength(bytes, static_cast<uint16_t>(bytes.size() - udpOffset));
    return bytes;
}

void setUdpLength(std::vector<uint8_t> &frame, uint16_t udpLength)
{
    put16(frame, udpOffset + 4, udpLength);
}

pcap_pkthdr header(const std::vector<uint8_t> &frame, int64_t micros)
{
    pcap_pkthdr h{};
    h.ts.tv_sec = static_cast<time_t>(micros / 1000000);
    h.ts.tv_usec = static_cast<suseconds_t>(micros % 1000000);
    h.caplen = static_cast<bpf_u_int32>(frame.size());
    h.len = static_cast<bpf_u_int32>(frame.size());
    return h;
}

} // namespace streamframes
