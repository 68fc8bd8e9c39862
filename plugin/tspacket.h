#pragma once
// One 188-byte transport-stream packet, read in place.

#include <cstddef>
#include <cstdint>

class TsPacket {
public:
    static constexpr size_t size = 188;
    static constexpr uint8_t syncByte = 0x47;
    static constexpr uint16_t nullPid = 0x1FFF;

    // bytes must hold size bytes.
    explicit TsPacket(const uint8_t *bytes) : m_pBytes(bytes) {}

    static uint16_t pidOf(const uint8_t *bytes) { return uint16_t(((bytes[1] & 0x1F) << 8) | bytes[2]); }
    uint16_t pid() const { return pidOf(m_pBytes); }
    bool transportError() const { return m_pBytes[1] & 0x80; }
    bool payloadUnitStart() const { return m_pBytes[1] & 0x40; }
    uint8_t continuityCounter() const { return m_pBytes[3] & 0x0F; }
    bool hasPayload() const { return m_pBytes[3] & 0x10; }
    bool hasAdaptationField() const { return m_pBytes[3] & 0x20; }
    bool discontinuity() const { return hasAdaptationField() && m_pBytes[4] > 0 && (m_pBytes[5] & 0x80); }
    // False when the adaptation field claims more bytes than the packet has.
    bool wellFormed() const { return payloadOffset() <= size; }
    // Valid only for a well-formed packet; empty without a payload.
    const uint8_t *payload() const { return m_pBytes + payloadOffset(); }
    size_t payloadSize() const { return hasPayload() ? size - payloadOffset() : 0; }

private:
    size_t payloadOffset() const { return hasAdaptationField() ? 5 + size_t(m_pBytes[4]) : 4; }

    const uint8_t *m_pBytes;
};
