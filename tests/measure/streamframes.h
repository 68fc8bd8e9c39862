#pragma once

// Frames of a transport stream as the board receives them, built for the
// tests, the fuzz seeds and the benchmark: Ethernet + IPv4 + UDP [+ RTP]
// around a payload of TS packets.

#include <pcap/pcap.h>

#include <cstdint>
#include <vector>

namespace streamframes {

constexpr int ethernetIpUdpLength = 14 + 20 + 8;
constexpr int rtpHeaderLength = 12;

struct TsPacket {
    uint16_t pid;
    uint8_t cc;
    uint8_t afc = 0x10; // adaptation-field control: 0x00, 0x10, 0x20, 0x30
    bool discontinuity = false; // the adaptation field's discontinuity indicator
};

// Appends one TS packet of `size` bytes (188 or 204) to `payload`.
void appendTsPacket(std::vector<uint8_t> &payload, const TsPacket &packet, int size = 188);

// The datagram's payload with `count` packets of `pid`, counters from `firstCc`.
std::vector<uint8_t> tsPayload(uint16_t pid, uint8_t firstCc, int count, int size = 188);

// The whole frame: headers for `payload`, with an RTP header first when
// `overRtp`. The UDP length field counts what follows the IPv4 header.
std::vector<uint8_t> frame(const std::vector<uint8_t> &payload, bool overRtp);

// Writes `udpLength` into the UDP length field of `frame`.
void setUdpLength(std::vector<uint8_t> &frame, uint16_t udpLength);

// A capture header for `frame` captured whole at `micros` microseconds.
pcap_pkthdr header(const std::vector<uint8_t> &frame, int64_t micros);

} // namespace streamframes
