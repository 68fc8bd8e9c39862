#include "plugin/t2midecapsulator.h"

#include <algorithm>
#include <cstring>

T2miDecapsulator::T2miDecapsulator(T2miOutput &out, uint16_t pid, uint8_t plpId)
    : m_out(out), m_pid(pid), m_plpId(plpId), m_t2miPackets(*this), m_userPackets(out)
{
}

void T2miDecapsulator::reset(uint16_t pid, uint8_t plpId)
{
    m_pid = pid;
    m_plpId = plpId;
    m_t2miPackets.reset();
    m_userPackets.reset();
    m_partialTsSize = 0;
    m_inSync = true;
    m_lastCount = -1;
}

void T2miDecapsulator::push(const uint8_t *bytes, size_t size)
{
    size_t position = 0;
    if (m_partialTsSize > 0) {
        position = std::min(size, TsPacket::size - m_partialTsSize);
        std::memcpy(m_partialTs.data() + m_partialTsSize, bytes, position);
        m_partialTsSize += position;
        if (m_partialTsSize < TsPacket::size)
            return;
        m_partialTsSize = 0;
        tsPacket(m_partialTs.data());
    }
    while (position < size) {
        if (bytes[position] != TsPacket::syncByte) {
            // Take the next sync byte as a packet start: should it be a
            // byte inside a packet, the packet after it shows that at once.
            // Looking no further keeps the result independent of how the
            // input is cut into pieces.
            loseSync();
            const void *next = std::memchr(bytes + position + 1, TsPacket::syncByte, size - position - 1);
            position = next ? size_t(static_cast<const uint8_t *>(next) - bytes) : size;
            continue;
        }
        if (size - position < TsPacket::size) {
            m_partialTsSize = size - position;
            std::memcpy(m_partialTs.data(), bytes + position, m_partialTsSize);
            return;
        }
        tsPacket(bytes + position);
        position += TsPacket::size;
    }
}

void T2miDecapsulator::tsPacket(const uint8_t *bytes)
{
    m_inSync = true;
    if (TsPacket::pidOf(bytes) == m_pid)
        m_t2miPackets.tsPacket(TsPacket(bytes));
}

void T2miDecapsulator::loseSync()
{
    if (!m_inSync)
        return;
    m_inSync = false;
    m_out.event(T2miEvent::TsSyncLost);
    m_t2miPackets.interrupt();
}

void T2miDecapsulator::t2miPacket(const T2miPacket &packet)
{
    ++m_validT2miPackets;
    if (m_lastCount >= 0 && packet.count() != ((m_lastCount + 1) & 0xFF))
        m_out.event(T2miEvent::T2miCountGap);
    m_lastCount = packet.count();
    // A baseband-frame payload: frame_idx, plp_id, intl_frame_start and
    // seven reserved bits, then the frame.
    const size_t frameOffset = 3;
    if (packet.type() == T2miPacket::BasebandFrame && packet.payloadSize() >= frameOffset &&
        packet.payload()[1] == m_plpId)
        m_userPackets.bbframe(packet.payload() + frameOffset, packet.payloadSize() - frameOffset);
}

void T2miDecapsulator::loss(T2miEvent cause)
{
    m_out.event(cause);
}
