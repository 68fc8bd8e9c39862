#include "packetanalysis.h"

namespace {

constexpr int64_t microsPerSecond = 1000000;

// Fixed layout of the frames of the stream: Ethernet (14 bytes), IPv4
// without options (20), UDP (8), then, over RTP, a 12-byte RTP header.
constexpr uint32_t udpLengthOffset = 14 + 20 + 4;
constexpr uint32_t udpPayloadOffset = 14 + 20 + 8;
constexpr int64_t udpHeaderLength = 8;
constexpr int64_t rtpHeaderLength = 12;

constexpr int tsPacketSize = 188;
constexpr int tsPacketSizeWithParity = 204;
constexpr uint16_t nullPid = 0x1FFF;
constexpr uint8_t seenFlag = 0x80;

constexpr int fresh = 1;

} // namespace

std::optional<pcap_measured_value_struct> PacketAnalysis::onPacket(protocol carriage, const pcap_pkthdr &header,
                                                                   const uint8_t *bytes, time_t now)
{
    State &s = m_state;
    const int64_t ts = static_cast<int64_t>(header.ts.tv_sec) * microsPerSecond + header.ts.tv_usec;
    const int64_t iat = ts - s.oldTimestamp;
    const int64_t length = header.len;
    const int64_t bits = 8 * length;

    // The virtual buffer is filled by this packet and drained since the
    // window began at the previous window's rate.
    int64_t vbBefore = s.NbBitsRecu - (s.dt * s.bitrate) / microsPerSecond;
    if (vbBefore < 0)
        vbBefore = 0;
    const int64_t vbAfter = bits + vbBefore;
    if (vbAfter > s.VBmax)
        s.VBmax = vbAfter;
    if (vbBefore < s.VBmin)
        s.VBmin = vbBefore;

    s.dt += iat;
    s.NbBitsRecu += bits;

    // The TS packets are found from the UDP length field. Only bit 0 of the
    // carriage counts; an unknown one carries no payload.
    bool lengthCaptured = true;
    uint32_t payloadOffset = udpPayloadOffset;
    int64_t payloadLength = 0;
    const int carriedOver = static_cast<int>(carriage) & ~2;
    if (carriedOver == UDP || carriedOver == RTP) {
        if (header.caplen < udpLengthOffset + 2) {
            lengthCaptured = false;
        } else {
            const int64_t udpLength = (bytes[udpLengthOffset] << 8) | bytes[udpLengthOffset + 1];
            payloadLength = udpLength - udpHeaderLength;
            if (carriedOver == RTP) {
                payloadOffset += rtpHeaderLength;
                payloadLength -= rtpHeaderLength;
            }
        }
    }

    int size = 0;
    if (lengthCaptured && payloadLength >= 0) {
        if (payloadLength % tsPacketSize == 0)
            size = tsPacketSize;
        else if (payloadLength % tsPacketSizeWithParity == 0)
            size = tsPacketSizeWithParity;
    }
    const int count = size == 0 ? 0 : static_cast<int>(payloadLength / size);
    m_tsPacketSize.store(size, std::memory_order_relaxed);
    m_tsPacketsPerDatagram.store(count, std::memory_order_relaxed);

    // Only the TS packets wholly captured are looked at: the datagram may
    // claim more than the frame holds (an IP fragment, a cut capture).
    for (int i = 0; i < count; ++i) {
        const uint32_t start = payloadOffset + static_cast<uint32_t>(i) * size;
        if (start + size > header.caplen)
            break;
        checkContinuity(bytes + start);
    }

    if (s.dt > microsPerSecond)
        closeWindow();

    // The first packet of the process is measured from a clock of 0: its
    // "inter-arrival time" is its whole timestamp, and it closes the first
    // window at once with a bit rate of 0. The window keeps that; the
    // record, with a time that means nothing, is left out.
    const bool first = !s.seenPacket;
    s.seenPacket = true;
    s.oldTimestamp = ts;
    m_lastReceivedPacketTime.store(now, std::memory_order_relaxed);
    if (first)
        return std::nullopt;
    return pcap_measured_value_struct{ts, iat, length, vbBefore, vbAfter};
}

void PacketAnalysis::checkContinuity(const uint8_t *tsPacket)
{
    const uint16_t pid = ((tsPacket[1] << 8) | tsPacket[2]) & 0x1FFF;
    const uint8_t cc = tsPacket[3] & 0x0F;
    const uint8_t afc = tsPacket[3] & 0x30;
    const bool discontinuityIndicator = tsPacket[5] & 0x80;
    uint8_t &expected = m_state.tab_continuity_counter[pid];

    // Packets without payload, with the discontinuity indicator or with the
    // reserved control 0x00 are not checked, but still give the next value.
    const bool checked = pid != nullPid && (afc == 0x10 || (afc == 0x30 && !discontinuityIndicator));
    if (checked && (expected & seenFlag) && ((expected + 1) & 0x0F) != cc)
        ++m_state.NbDiscontinuedPaquetTS;
    expected = cc | seenFlag;
}

void PacketAnalysis::closeWindow()
{
    State &s = m_state;
    s.bitrate = s.NbBitsRecu * microsPerSecond / s.dt;
    int64_t delayFactor = 1;
    if (s.bitrate > 0) {
        delayFactor = (s.VBmax - s.VBmin) * 1000 / s.bitrate;
        if (delayFactor < 1)
            delayFactor = 1;
    }
    s.VBmin = 2147483647;
    s.dt = 0;
    s.NbBitsRecu = 0;
    s.VBmax = 0;
    m_bitrate.store(s.bitrate, std::memory_order_relaxed);
    m_delayFactor.store(delayFactor, std::memory_order_relaxed);
    m_discontinuities.store(s.NbDiscontinuedPaquetTS, std::memory_order_relaxed);
    s.NbDiscontinuedPaquetTS = 0;
}

PacketAnalysis::Results PacketAnalysis::measure(time_t now) const
{
    Results results{fresh,
                    static_cast<int32_t>(m_bitrate.load(std::memory_order_relaxed)),
                    static_cast<int32_t>(m_delayFactor.load(std::memory_order_relaxed)),
                    static_cast<int32_t>(m_discontinuities.load(std::memory_order_relaxed)),
                    m_tsPacketSize.load(std::memory_order_relaxed),
                    m_tsPacketsPerDatagram.load(std::memory_order_relaxed),
                    resultsEnd};
    // Fresh means processed within the last whole second.
    if (difftime(now, m_lastReceivedPacketTime.load(std::memory_order_relaxed)) > 1.0)
        results = noPackets;
    return results;
}
