#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The facts of an ISO 13818-1 transport-stream packet the test tools share.

using Bytes = std::vector<uint8_t>;

constexpr size_t tsPacketSize = 188;
constexpr size_t tsHeaderSize = 4;
constexpr uint8_t tsSyncByte = 0x47;
constexpr uint16_t tsNullPid = 0x1FFF;
constexpr uint16_t tsPatPid = 0x0000;
constexpr uint16_t tsSdtPid = 0x0011;
// Filler after the last section in a packet, and of a null packet.
constexpr uint8_t tsStuffingByte = 0xFF;

// Header fields of the packet at `p` (tsPacketSize bytes).
inline uint16_t tsPid(const uint8_t *p) { return static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]); }
inline bool tsPayloadUnitStart(const uint8_t *p) { return (p[1] & 0x40) != 0; }
inline bool tsTransportError(const uint8_t *p) { return (p[1] & 0x80) != 0; }
// adaptation_field_control: 1 payload only, 2 adaptation field only, 3 both.
inline int tsAdaptationFieldControl(const uint8_t *p) { return (p[3] >> 4) & 0x3; }
inline int tsContinuityCounter(const uint8_t *p) { return p[3] & 0x0F; }
