#pragma once

#include <cstdint>

// What the capture records for one packet of the stream. Times in
// microseconds of the capture clock, lengths in bytes, buffer fills in bits.
struct pcap_measured_value_struct {
    int64_t timestamp; // capture time: seconds * 1000000 + microseconds
    int64_t iat;       // timestamp minus that of the packet before it
    int64_t length;    // length on the wire, Ethernet, IP and UDP headers included
    int64_t vb_before; // virtual-buffer fill just before this packet, from 0 where its window began;
                       // below 0 when the stream runs late
    int64_t vb_after;  // vb_before + 8 * length
};
