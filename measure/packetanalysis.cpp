#include "packetanalysis.h"

#include <algorithm>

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
constexpr uint8_t repeatedFlag = 0x40;

constexpr int fresh = 1;

// Bits drained in `micros` at `bitsPerSecond`: micros * bitsPerSecond /
// 1000000 without overflowing for a pause of years.
int64_t drained(int64_t micros, int64_t bitsPerSecond)
{
    return micros / microsPerSecond * bitsPerSecond + micros % microsPerSecond * bitsPerSecond / microsPerSecond;
}

} // namespace

void PacketAnalysis::restart()
{
    m_state = State{};
    m_published.store(false, std::memory_order_relaxed);
    m_delayFactor.store(0, std::memory_order_relaxed);
    m_discontinuities.store(0, std::memory_order_relaxed);
    m_bitrate.store(0, std::memory_order_relaxed);
    m_tsPacketSize.store(0, std::memory_order_relaxed);
    m_tsPacketsPerDatagram.store(0, std::memory_order_relaxed);
    m_lastReceivedPacketTime.store(0, std::memory_order_relaxed);
}

std::optional<pcap_measured_value_struct> PacketAnalysis::onPacket(protocol carriage, const pcap_pkthdr &header,
                                                                   const uint8_t *bytes, time_t now)
{
    State &s = m_state;
    const int64_t ts = static_cast<int64_t>(header.ts.tv_sec) * microsPerSecond + header.ts.tv_usec;
    const int64_t length = header.len;
    const int64_t bits = 8 * length;

    // The first packet of a measurement is where its first window begins:
    // it has no time before it, and its bits are in no window, as those of
    // the packet that closes a window are not in the next one.
    const bool first = !s.seenPacket;
    const int64_t iat = first ? 0 : ts - s.oldTimestamp;
    int64_t vbBefore = 0;
    int64_t vbAfter = 0;
    if (!first) {
        // The virtual buffer: every packet of the window fills it, and it
        // drains from the window's start to this packet's arrival at the
        // previous window's rate (not at all in the first window, whose
        // drain rate is not known). It is not bounded below: a late packet
        // takes it under its level at the window's start, 0.
        s.dt += iat;
        vbBefore = s.NbBitsRecu - drained(s.dt, s.bitrate);
        vbAfter = vbBefore + bits;
        if (vbAfter > s.VBmax)
            s.VBmax = vbAfter;
        if (vbBefore < s.VBmin)
            s.VBmin = vbBefore;
        s.NbBitsRecu += bits;
    }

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
    uint8_t &entry = m_state.tab_continuity_counter[pid];

    // Packets without payload, with the discontinuity indicator or with the
    // reserved control 0x00 are not checked, but still give the next value.
    // A checked packet follows its PID's last one, or repeats it once: a
    // packet may be sent twice in a row; a third time, a counter skipped
    // (a packet lost) or one out of order is a discontinuity.
    const bool checked = pid != nullPid && (afc == 0x10 || (afc == 0x30 && !discontinuityIndicator));
    uint8_t next = cc | seenFlag;
    if (checked && (entry & seenFlag)) {
        const uint8_t last = entry & 0x0F;
        if (cc == last) {
            if (entry & repeatedFlag)
                ++m_state.NbDiscontinuedPaquetTS;
            next |= repeatedFlag;
        } else if (((last + 1) & 0x0F) != cc) {
            ++m_state.NbDiscontinuedPaquetTS;
        }
    }
    entry = next;
}

void PacketAnalysis::closeWindow()
{
    State &s = m_state;
    const int64_t bitrate = s.NbBitsRecu * microsPerSecond / s.dt;
    // The first window after a start only gives the drain rate of the next.
    if (s.drainKnown) {
        // The spread of the buffer, in the time its drain takes to carry
        // it: whole milliseconds, at least 1 (also with nothing drained).
        int64_t delayFactor = 1;
        if (s.bitrate > 0)
            delayFactor = std::clamp<int64_t>((s.VBmax - s.VBmin) * 1000 / s.bitrate, 1,
                                              std::numeric_limits<int32_t>::max());
        m_bitrate.store(bitrate, std::memory_order_relaxed);
        m_delayFactor.store(delayFactor, std::memory_order_relaxed);
        m_discontinuities.store(s.NbDiscontinuedPaquetTS, std::memory_order_relaxed);
        m_published.store(true, std::memory_order_release);
    }
    s.bitrate = bitrate;
    s.drainKnown = true;
    s.VBmin = std::numeric_limits<int64_t>::max();
    s.VBmax = std::numeric_limits<int64_t>::min();
    s.dt = 0;
    s.NbBitsRecu = 0;
    s.NbDiscontinuedPaquetTS = 0;
}

PacketAnalysis::Results PacketAnalysis::measure(time_t now) const
{
    if (!m_published.load(std::memory_order_acquire))
        return noPackets;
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
