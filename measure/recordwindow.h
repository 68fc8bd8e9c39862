#pragma once

#include "measure/pcapmeasuredvalue.h"

#include <cstddef>
#include <vector>

// The newest per-packet records, at most `capacity` of them, kept in a ring
// that is allocated once: adding a record when full overwrites the oldest.
// Not locked; its owner guards it.
class RecordWindow {
public:
    static constexpr size_t capacity = 1024;

    RecordWindow();

    void push(const pcap_measured_value_struct &record);
    // Replaces the contents of `out` with the records, oldest first.
    void copyTo(std::vector<pcap_measured_value_struct> *out) const;
    void clear();
    size_t size() const { return m_count; }

private:
    std::vector<pcap_measured_value_struct> m_records; // `capacity` slots
    size_t m_oldest = 0;                                // slot of the oldest record
    size_t m_count = 0;                                 // records held
};
