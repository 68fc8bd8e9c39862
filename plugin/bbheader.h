#pragma once
// The 10-byte header of a baseband frame. Its last byte is the CRC-8 of
// the first nine XORed with the mode: 0 normal mode, 1 high-efficiency
// mode. In high-efficiency mode the UPL and SYNC fields carry the ISSY
// (two bytes in place of UPL, the third in place of SYNC).

#include <cstddef>
#include <cstdint>

class BbHeader {
public:
    static constexpr size_t size = 10;
    static constexpr uint16_t noUserPacketStart = 0xFFFF;

    enum class Mode { Normal, HighEfficiency };

    // False when the CRC-8 matches neither mode or size is too small.
    bool parse(const uint8_t *bytes, size_t available);

    Mode mode() const { return m_mode; }
    bool transportStream() const { return (m_matype1 >> 6) == 3; }
    bool issyPresent() const { return m_matype1 & 0x08; }
    bool nullPacketDeletion() const { return m_matype1 & 0x04; }
    uint16_t userPacketBits() const { return m_upl; }
    uint16_t dataFieldBits() const { return m_dfl; }
    // Bits from the start of the data field to the first user packet that
    // starts in it, or noUserPacketStart.
    uint16_t syncDistanceBits() const { return m_syncd; }

private:
    Mode m_mode = Mode::Normal;
    uint8_t m_matype1 = 0;
    uint16_t m_upl = 0;
    uint16_t m_dfl = 0;
    uint16_t m_syncd = 0;
};
