#include "recordwindow.h"

RecordWindow::RecordWindow() : m_records(capacity) {}

void RecordWindow::push(const pcap_measured_value_struct &record)
{
    if (m_count < capacity) {
        m_records[(m_oldest + m_count) % capacity] = record;
        ++m_count;
        return;
    }
    m_records[m_oldest] = record;
    m_oldest = (m_oldest + 1) % capacity;
}

void RecordWindow::copyTo(std::vector<pcap_measured_value_struct> *out) const
{
    out->clear();
    out->reserve(m_count);
    size_t firstRun = m_count < capacity - m_oldest ? m_count : capacity - m_oldest;
    out->insert(out->end(), m_records.begin() + m_oldest, m_records.begin() + m_oldest + firstRun);
    out->insert(out->end(), m_records.begin(), m_records.begin() + (m_count - firstRun));
}

void RecordWindow::clear()
{
    m_oldest = 0;
    m_count = 0;
}
