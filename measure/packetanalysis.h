#pragma once

#include "measure/pcapmeasuredvalue.h"
#include "settings/mydata.h"

#include <pcap/pcap.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <limits>
#include <optional>

// The timing analysis of the stream, one packet at a time, on the capture
// header and the captured bytes alone: inter-arrival time, a virtual buffer
// drained at the rate of the previous one-second window (bit rate and delay
// factor once per window), the transport-stream packets of the datagram and
// their continuity counters.
//
// A measurement begins with restart: the first packet after it has nothing
// before it. Its arrival starts the first window; that window gives the
// drain rate of the second one, and the second window is the first whose
// figures are published.
//
// onPacket runs on the capture thread and is the only writer; measure may
// run on any thread: it reads only the published results, which are atomics.
// restart runs while no capture thread does.
class PacketAnalysis {
public:
    // The seven values of measure, in order: fresh, bit rate, delay factor,
    // discontinuities, TS packet size, TS packets per datagram, and 10.
    using Results = std::array<int32_t, 7>;
    static constexpr int32_t resultsEnd = 10;
    // The results when there is no figure: no packet was processed in the
    // last second, no window has been measured since the start, or nothing
    // is measured at all: zeros and the constant.
    static constexpr Results noPackets{0, 0, 0, 0, 0, 0, resultsEnd};

    // Forgets every packet, window and result: the next packet is the first
    // of a new measurement.
    void restart();

    // Analyses one captured Ethernet frame of a datagram carried as
    // `carriage`; `now` is the wall-clock second it is processed at.
    // Reads at most header.caplen bytes. Returns the packet's record; the
    // first packet of a measurement has none, since no packet came before
    // it to measure its inter-arrival time from.
    std::optional<pcap_measured_value_struct> onPacket(protocol carriage, const pcap_pkthdr &header,
                                                       const uint8_t *bytes, time_t now);

    // The results of the last published window; noPackets before the first
    // one and when no packet was processed in the second before `now`.
    Results measure(time_t now) const;

private:
    void closeWindow();
    void checkContinuity(const uint8_t *tsPacket);

    // Touched only by the capture thread, and by restart.
    struct State {
        bool seenPacket = false;            // a packet came before: oldTimestamp holds its time
        int64_t oldTimestamp = 0;           // timestamp of the previous packet
        int64_t dt = 0;                     // microseconds in the current window
        int64_t NbBitsRecu = 0;             // bits received in the current window
        bool drainKnown = false;            // a window closed: bitrate is its rate
        int64_t bitrate = 0;                // bit rate of the previous window: the drain rate
        int64_t VBmin = std::numeric_limits<int64_t>::max(); // smallest vb_before in the current window
        int64_t VBmax = std::numeric_limits<int64_t>::min(); // largest vb_after in the current window
        int32_t NbDiscontinuedPaquetTS = 0; // discontinuities in the current window
        // Per PID: bit 7 once the PID has been seen, bit 6 when its last
        // packet repeated the one before it, bits 0-3 its last counter.
        uint8_t tab_continuity_counter[8192] = {};
    };
    State m_state;

    // Published by the capture thread, read by measure.
    std::atomic<bool> m_published{false};         // a window with a known drain rate closed; release store
    std::atomic<int64_t> m_delayFactor{0};        // of the last published window, ms, at least 1
    std::atomic<int64_t> m_discontinuities{0};    // counted in the last published window
    std::atomic<int64_t> m_bitrate{0};            // of the last published window, bits per second
    std::atomic<int32_t> m_tsPacketSize{0};       // in the last datagram: 188, 204 or 0
    std::atomic<int32_t> m_tsPacketsPerDatagram{0}; // in the last datagram
    std::atomic<time_t> m_lastReceivedPacketTime{0}; // wall-clock second of the last packet
};
