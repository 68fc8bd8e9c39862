#include "plugin/userpacketassembler.h"

#include "plugin/tspacket.h"

#include <algorithm>
#include <cstring>

namespace {

const std::array<uint8_t, TsPacket::size> nullPacket = [] {
    std::array<uint8_t, TsPacket::size> packet;
    packet.fill(0xFF);
    packet[0] = TsPacket::syncByte;
    packet[1] = 0x1F;
    packet[2] = 0xFF;
    packet[3] = 0x10;
    return packet;
}();

} // namespace

void UserPacketAssembler::reset()
{
    m_carriedSize = 0;
}

size_t UserPacketAssembler::issySize(uint8_t firstByte)
{
    if ((firstByte & 0x80) == 0)
        return 2; // ISCR short
    if ((firstByte & 0xC0) == 0x80)
        return 3; // ISCR long
    if ((firstByte & 0xF0) == 0xC0)
        return 2; // BUFS
    return 3;     // TTO, BUFSTAT
}

size_t UserPacketAssembler::unitSize(const uint8_t *first, size_t firstSize, const uint8_t *second,
                                     size_t secondSize) const
{
    size_t dnp = m_layout.npd ? 1 : 0;
    if (m_layout.mode == BbHeader::Mode::HighEfficiency)
        return TsPacket::size - 1 + dnp;
    if (!m_layout.issy)
        return TsPacket::size + dnp;
    const size_t issyAt = TsPacket::size;
    uint8_t issyFirst;
    if (issyAt < firstSize)
        issyFirst = first[issyAt];
    else if (issyAt - firstSize < secondSize)
        issyFirst = second[issyAt - firstSize];
    else
        return 0;
    return TsPacket::size + issySize(issyFirst) + dnp;
}

bool UserPacketAssembler::fits(const BbHeader &header, size_t frameSize)
{
    size_t dataSize = header.dataFieldBits() / 8;
    uint16_t syncd = header.syncDistanceBits();
    if (header.dataFieldBits() % 8 != 0 || BbHeader::size + dataSize > frameSize)
        return false;
    if (syncd != BbHeader::noUserPacketStart && (syncd % 8 != 0 || syncd / 8 >= dataSize))
        return false;
    // In normal mode UPL is the length of a TS packet; in high-efficiency
    // mode the field carries the ISSY instead.
    return !(header.transportStream() && header.mode() == BbHeader::Mode::Normal &&
             header.userPacketBits() != TsPacket::size * 8);
}

void UserPacketAssembler::bbframe(const uint8_t *bytes, size_t size)
{
    BbHeader header;
    if (!header.parse(bytes, size) || !fits(header, size)) {
        m_out.event(T2miEvent::BbHeaderError);
        dropCarried();
        return;
    }
    size_t dataSize = header.dataFieldBits() / 8;
    uint16_t syncd = header.syncDistanceBits();
    bool unitStarts = syncd != BbHeader::noUserPacketStart;
    if (!header.transportStream()) {
        dropCarried();
        return;
    }
    Layout layout;
    layout.mode = header.mode();
    layout.issy = header.issyPresent();
    layout.npd = header.nullPacketDeletion();
    if (layout != m_layout) {
        dropCarried();
        m_layout = layout;
    }

    const uint8_t *data = bytes + BbHeader::size;
    size_t position = 0;
    if (m_carriedSize > 0) {
        size_t total = unitSize(m_carried.data(), m_carriedSize, data, dataSize);
        size_t remaining = total - m_carriedSize;
        // Bytes lost in between always show: the next SYNCD then falls
        // short of where the carried unit would end.
        bool joins = unitStarts ? total != 0 && syncd / 8 == remaining : total == 0 || remaining >= dataSize;
        if (joins) {
            size_t count = total == 0 ? dataSize : std::min(remaining, dataSize);
            std::memcpy(m_carried.data() + m_carriedSize, data, count);
            m_carriedSize += count;
            position = count;
            if (m_carriedSize == total) {
                emit(m_carried.data());
                m_carriedSize = 0;
            }
        } else {
            dropCarried();
        }
    }
    if (unitStarts)
        position = syncd / 8;
    else if (position == 0)
        return; // the frame lies inside one unit whose start was lost

    while (position < dataSize) {
        size_t available = dataSize - position;
        size_t unit = unitSize(data + position, available, nullptr, 0);
        if (unit == 0 || unit > available) {
            std::memcpy(m_carried.data(), data + position, available);
            m_carriedSize = available;
            return;
        }
        emit(data + position);
        position += unit;
    }
}

void UserPacketAssembler::emit(const uint8_t *unit)
{
    // High-efficiency mode sends no sync byte; normal mode sends a CRC-8 in
    // its place.
    bool hem = m_layout.mode == BbHeader::Mode::HighEfficiency;
    const uint8_t *afterSyncByte = hem ? unit : unit + 1;
    size_t dnpAt = hem ? TsPacket::size - 1 : TsPacket::size + (m_layout.issy ? issySize(unit[TsPacket::size]) : 0);
    if (m_layout.npd)
        for (unsigned i = 0; i < unit[dnpAt]; ++i)
            m_out.tsPacket(nullPacket.data() + 1);
    m_out.tsPacket(afterSyncByte);
}

void UserPacketAssembler::dropCarried()
{
    if (m_carriedSize > 0)
        m_out.event(T2miEvent::UserPacketDropped);
    m_carriedSize = 0;
}
