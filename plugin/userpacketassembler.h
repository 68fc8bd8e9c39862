#pragma once
// Turns the data fields of the baseband frames of one PLP back into
// 188-byte transport-stream packets.
//
// A user packet travels as a unit: in normal mode the 188 bytes with the
// sync byte replaced by a CRC-8, then the ISSY field when ISSYI is set (2
// or 3 bytes, told apart by its own leading bits), then the DNP byte when
// NPD is set; in high-efficiency mode the 187 bytes after the sync byte,
// then the DNP byte when NPD is set (the ISSY is in the header there). A
// unit may straddle two frames; it is joined only when the next frame's
// SYNCD shows that nothing was lost between them (a frame with no unit
// start, SYNCD 0xFFFF, is taken on trust: should a frame have been lost
// before it, the next SYNCD still shows the missing bytes). DNP null packets are
// put back in front of the packet that carries the count.

#include "plugin/bbheader.h"
#include "plugin/t2mioutput.h"

#include <array>
#include <cstddef>
#include <cstdint>

class UserPacketAssembler {
public:
    explicit UserPacketAssembler(T2miOutput &out) : m_out(out) {}

    // One baseband frame, BBHEADER first, as carried in a T2-MI packet.
    void bbframe(const uint8_t *bytes, size_t size);
    void reset();

private:
    struct Layout {
        BbHeader::Mode mode = BbHeader::Mode::Normal;
        bool issy = false;
        bool npd = false;
        bool operator!=(const Layout &other) const
        {
            return mode != other.mode || issy != other.issy || npd != other.npd;
        }
    };
    static constexpr size_t maxUnitSize = 188 + 3 + 1;

    // The header's lengths agree with each other and with the frame.
    static bool fits(const BbHeader &header, size_t frameSize);
    static size_t issySize(uint8_t firstByte);
    // Size of the unit whose first bytes are first, then second; 0 while the
    // bytes that tell it are not there yet.
    size_t unitSize(const uint8_t *first, size_t firstSize, const uint8_t *second, size_t secondSize) const;
    void emit(const uint8_t *unit);
    void dropCarried();

    T2miOutput &m_out;
    Layout m_layout;
    std::array<uint8_t, maxUnitSize> m_carried{}; // the start of a unit cut by the frame end
    size_t m_carriedSize = 0;
};
