// Any sequence of captured frames goes through the per-packet analysis
// without reading past the captured bytes, and leaves records and results
// the rest of the daemon can use.
//
// Input: one byte of carriage, then frames, each as a time step (1 byte,
// in units of 100 us), a captured length (2 bytes, big-endian), the bytes
// the wire had beyond it (1 byte), and the captured bytes.

#include "measure/packetanalysis.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    if (size == 0)
        return 0;
    const protocol carriage = static_cast<protocol>(bytes[0]);
    ++bytes;
    --size;

    constexpr time_t now = 1700000000;
    PacketAnalysis analysis;
    int64_t micros = 1700000000LL * 1000000;
    bool first = true;
    int64_t previous = 0;
    while (size >= 4) {
        micros += bytes[0] * 100;
        size_t caplen = (bytes[1] << 8) | bytes[2];
        const uint32_t beyond = bytes[3];
        bytes += 4;
        size -= 4;
        if (caplen > size)
            caplen = size;

        // Exactly the captured bytes, so that reading past them is caught.
        std::unique_ptr<uint8_t[]> frame(new uint8_t[caplen ? caplen : 1]);
        std::memcpy(frame.get(), bytes, caplen);
        bytes += caplen;
        size -= caplen;

        pcap_pkthdr header{};
        header.ts.tv_sec = static_cast<time_t>(micros / 1000000);
        header.ts.tv_usec = static_cast<suseconds_t>(micros % 1000000);
        header.caplen = static_cast<bpf_u_int32>(caplen);
        header.len = static_cast<bpf_u_int32>(caplen + beyond);
        const std::optional<pcap_measured_value_struct> record = analysis.onPacket(carriage, header, frame.get(), now);

        // The first packet of the measurement has no record, every later one has.
        if (record.has_value() == first)
            abort();
        if (record && (record->timestamp != micros || record->iat != micros - previous || record->length != header.len))
            abort();
        if (record && record->vb_after != record->vb_before + 8 * record->length)
            abort();
        first = false;
        previous = micros;

        // No figure at all, or figures of a window: a delay factor of at
        // least 1 ms.
        const PacketAnalysis::Results results = analysis.measure(now);
        const int32_t tsSize = results[4];
        const int32_t tsCount = results[5];
        if (results[0] == 0 && results != PacketAnalysis::noPackets)
            abort();
        if (results[0] == 1 && (results[2] < 1 || results[3] < 0 || results[6] != 10))
            abort();
        if (results[0] != 0 && results[0] != 1)
            abort();
        if (tsSize != 0 && tsSize != 188 && tsSize != 204)
            abort();
        if (tsCount < 0 || (tsSize == 0 && tsCount != 0) || tsSize * tsCount > 65535)
            abort();
    }
    return 0;
}
