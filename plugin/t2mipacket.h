#pragma once
// One T2-MI packet, read in place: the 6-byte header (packet type, packet
// count, superframe index, payload length in bits), the payload padded to
// whole bytes, and the CRC-32 over both.

#include <cstddef>
#include <cstdint>

class T2miPacket {
public:
    static constexpr size_t headerSize = 6;
    static constexpr size_t crcSize = 4;
    static constexpr size_t maxSize = headerSize + 65535 / 8 + 1 + crcSize;

    enum Type : uint8_t {
        BasebandFrame = 0x00,
        L1Current = 0x10,
        Timestamp = 0x20,
    };

    // The whole size, header to CRC, that a header announces.
    static size_t sizeFromHeader(const uint8_t *header);

    // bytes must hold sizeFromHeader(bytes) bytes.
    explicit T2miPacket(const uint8_t *bytes) : m_pBytes(bytes) {}

    uint8_t type() const { return m_pBytes[0]; }
    uint8_t count() const { return m_pBytes[1]; }
    uint8_t superframeIndex() const { return m_pBytes[2] >> 4; }
    uint16_t payloadBits() const { return uint16_t((m_pBytes[4] << 8) | m_pBytes[5]); }
    const uint8_t *payload() const { return m_pBytes + headerSize; }
    size_t payloadSize() const { return (payloadBits() + 7u) / 8u; }
    size_t size() const { return headerSize + payloadSize() + crcSize; }
    bool crcValid() const;

private:
    const uint8_t *m_pBytes;
};
