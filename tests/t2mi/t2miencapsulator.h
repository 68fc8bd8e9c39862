#pragma once
// A T2-MI encapsulator for tests: wraps transport streams, one per PLP,
// into baseband frames, T2-MI packets and a T2-MI transport stream, and
// records which input packets each frame carries, so that a test can say
// exactly what a decapsulator must give back when some of it is damaged.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <vector>

struct PlpSettings {
    uint8_t plpId = 0;
    bool highEfficiency = false;
    int issyBytes = 0; // 0: no ISSY; 2: ISCR short; 3: ISCR long
    bool npd = false;  // null-packet deletion
    std::vector<size_t> dataFieldBytes{2000}; // cycled; the last frame takes what is left
};

struct EncapsulatorSettings {
    uint16_t pid = 4096;
    std::vector<PlpSettings> plps;
    bool signalling = true;       // an L1-current packet before and a timestamp after each T2 frame
    size_t adaptationEvery = 0;   // every n-th TS packet on the PID gets adaptation-field stuffing (0: none)
    size_t otherPidEvery = 0;     // a packet of another PID after every n on the T2-MI PID (0: none)
    // Called on each baseband frame before its T2-MI packet is sealed, and
    // on each sealed T2-MI packet: where tests damage the stream.
    std::function<void(size_t frame, std::vector<uint8_t> &bbframe)> damageFrame;
    std::function<void(size_t packet, std::vector<uint8_t> &t2miPacket)> damagePacket;
};

struct Encapsulated {
    struct Unit { // one user packet and the null packets deleted before it
        size_t firstInputPacket;
        size_t inputPackets;
    };
    struct Frame {
        size_t plp;                 // index into the settings' plps
        size_t firstUnit, endUnit;  // the units with bytes in this frame
    };
    struct T2miRecord {
        long frame;                 // index into frames, or -1 for other packet types
        size_t firstTs, lastTs;     // the TS packets that carry its bytes
    };
    std::vector<uint8_t> ts;
    std::vector<std::vector<Unit>> units; // per PLP
    std::vector<Frame> frames;
    std::vector<T2miRecord> t2miPackets;
    std::vector<uint8_t> lastT2miPacket;
};

// inputs[i] is the transport stream of settings.plps[i].
Encapsulated encapsulate(const EncapsulatorSettings &settings, const std::vector<std::vector<uint8_t>> &inputs);

// What decapsulating PLP plp must give when the frames lostFrames are lost.
std::vector<uint8_t> expectedOutput(const Encapsulated &encapsulated, const std::vector<uint8_t> &input, size_t plp,
                                    const std::set<size_t> &lostFrames = {});

// The frames whose T2-MI packets have bytes in TS packet tsIndex.
std::set<size_t> framesInTsPacket(const Encapsulated &encapsulated, size_t tsIndex);

// A transport stream of count packets on a few PIDs with pseudo-random
// payload; nullRuns gives runs of null packets (position, length) put in.
std::vector<uint8_t> makeTransportStream(unsigned seed, size_t count,
                                         const std::vector<std::pair<size_t, size_t>> &nullRuns = {});
