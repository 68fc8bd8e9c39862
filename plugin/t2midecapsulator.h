#pragma once
// The T2-MI decapsulator: transport-stream bytes in, in pieces of any
// size; the transport stream carried in one PLP out, packet by packet,
// through a T2miOutput.
//
// The T2-MI packets travel on one PID. Each baseband-frame packet of the
// chosen PLP is unpacked into user packets; every other packet (other
// PLPs, L1 signalling, timestamps) only counts towards the last packet
// seen. Faults in the input are reported as events and cost only the
// packets they touched.

#include "plugin/t2mioutput.h"
#include "plugin/t2mipacketassembler.h"
#include "plugin/tspacket.h"
#include "plugin/userpacketassembler.h"

#include <array>
#include <cstddef>
#include <cstdint>

class T2miDecapsulator : private T2miPacketSink {
public:
    T2miDecapsulator(T2miOutput &out, uint16_t pid, uint8_t plpId);

    void push(const uint8_t *bytes, size_t size);
    // Start over with other settings: everything held is forgotten.
    void reset(uint16_t pid, uint8_t plpId);

    // The last complete, CRC-valid T2-MI packet seen on the PID, header to
    // CRC; size 0 before the first. It stays in place until a newer packet
    // is valid or the decapsulator is reset, whatever is pushed meanwhile.
    const uint8_t *lastT2miPacket() const { return m_t2miPackets.lastPacket(); }
    size_t lastT2miPacketSize() const { return m_t2miPackets.lastPacketSize(); }
    // Grows by one with every valid T2-MI packet: tells whether the last
    // packet changed.
    uint64_t validT2miPackets() const { return m_validT2miPackets; }

private:
    void tsPacket(const uint8_t *bytes);
    void loseSync();
    void t2miPacket(const T2miPacket &packet) override;
    void loss(T2miEvent cause) override;

    T2miOutput &m_out;
    uint16_t m_pid;
    uint8_t m_plpId;
    T2miPacketAssembler m_t2miPackets;
    UserPacketAssembler m_userPackets;
    std::array<uint8_t, TsPacket::size> m_partialTs{}; // a TS packet cut by the end of a push
    size_t m_partialTsSize = 0;
    bool m_inSync = true;
    int m_lastCount = -1; // the T2-MI packet counter of the last valid packet
    uint64_t m_validT2miPackets = 0;
};
