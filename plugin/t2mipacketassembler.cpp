#include "plugin/t2mipacketassembler.h"

#include <algorithm>
#include <cstring>

void T2miPacketAssembler::tsPacket(const TsPacket &packet)
{
    if (!packet.wellFormed() || packet.transportError()) {
        lose(T2miEvent::ContinuityGap);
        m_lastCc = -1;
        return;
    }
    if (!packet.hasPayload())
        return; // the continuity counter only counts packets with payload
    int cc = packet.continuityCounter();
    if (m_lastCc >= 0 && !packet.discontinuity()) {
        if (cc == m_lastCc)
            return; // a repeated packet
        if (cc != ((m_lastCc + 1) & 0x0F))
            lose(T2miEvent::ContinuityGap);
    }
    m_lastCc = cc;

    const uint8_t *payload = packet.payload();
    size_t size = packet.payloadSize();
    if (!packet.payloadUnitStart()) {
        if (m_synced)
            take(payload, size);
        return;
    }
    if (size == 0 || 1u + payload[0] > size) {
        lose(T2miEvent::ContinuityGap);
        return;
    }
    size_t pointer = payload[0];
    if (m_synced && m_filled > 0) {
        // The bytes before the pointer end the packet in progress; if they
        // do not end it exactly, the packet cannot be right.
        take(payload + 1, pointer);
        if (m_filled > 0) {
            m_sink.loss(T2miEvent::T2miPacketCut);
            m_filled = 0;
        }
    }
    m_synced = true;
    m_filled = 0;
    take(payload + 1 + pointer, size - 1 - pointer);
}

void T2miPacketAssembler::interrupt()
{
    dropInProgress();
    m_lastCc = -1;
}

void T2miPacketAssembler::reset()
{
    m_filled = 0;
    m_synced = false;
    m_lastCc = -1;
    m_lastSize = 0;
}

void T2miPacketAssembler::lose(T2miEvent cause)
{
    m_sink.loss(cause);
    dropInProgress();
}

void T2miPacketAssembler::dropInProgress()
{
    if (m_synced && m_filled > 0)
        m_sink.loss(T2miEvent::T2miPacketCut);
    m_filled = 0;
    m_synced = false;
}

void T2miPacketAssembler::take(const uint8_t *bytes, size_t size)
{
    uint8_t *buffer = m_buffers[m_filling].data();
    while (size > 0) {
        size_t wanted = m_filled < T2miPacket::headerSize ? T2miPacket::headerSize : m_expected;
        size_t count = std::min(size, wanted - m_filled);
        std::memcpy(buffer + m_filled, bytes, count);
        m_filled += count;
        bytes += count;
        size -= count;
        if (m_filled < wanted)
            return;
        if (m_filled == T2miPacket::headerSize) {
            m_expected = T2miPacket::sizeFromHeader(buffer);
            continue;
        }
        complete();
        buffer = m_buffers[m_filling].data();
    }
}

void T2miPacketAssembler::complete()
{
    m_filled = 0;
    T2miPacket packet(m_buffers[m_filling].data());
    if (!packet.crcValid()) {
        m_sink.loss(T2miEvent::T2miCrcError);
        return;
    }
    m_lastSize = packet.size();
    m_filling ^= 1;
    m_sink.t2miPacket(packet);
}
