#pragma once

#include "measure/packetanalysis.h"
#include "measure/pcapmeasuredvalue.h"
#include "measure/recordwindow.h"
#include "settings/mydata.h"

#include <pcap/pcap.h>
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

// The timing measurement of the configured IP stream on the Ethernet port:
// libpcap captures the stream's packets on a thread of its own, which runs
// the analysis on every packet. One instance, `ethMes`, for the life of the
// process; it never starts by itself.
//
// Threads: the command thread calls every public operation; the capture
// thread runs doWork and onPacketReceived. Shared between them: the record
// window (m_mutex; the capture side only try-locks, so a packet never waits
// for a reader and its record is dropped instead), the handle as the
// capture thread closes it (m_handleMutex), the published results (atomics
// in the analysis) and m_running.
class ETHERNETMeasurement {
public:
    // `pJoinPending`, when given, is raised (release store) by every start
    // that succeeds: the stream's multicast join is then due.
    explicit ETHERNETMeasurement(std::atomic<bool> *pJoinPending = nullptr);
    ~ETHERNETMeasurement();
    ETHERNETMeasurement(const ETHERNETMeasurement &) = delete;
    ETHERNETMeasurement &operator=(const ETHERNETMeasurement &) = delete;

    // Stops a running capture and keeps the carriage and the libpcap filter
    // for the next start.
    void load(protocol streamProtocol, const std::string &filter);
    // (Re)starts the capture on the first device whose name holds "eth0."
    // (`vlanOn`) or "eth0", the analysis from nothing: the first packet has
    // none before it, and the results are those of no packets until a
    // window is measured. Failures are reported on the debug stream only
    // and leave the measurement idle.
    void start(bool vlanOn);
    // Ends a running capture and empties the record window; the results
    // stay until the next start.
    void stop();
    // Replaces the contents of `pRecords` with the newest records (at most
    // 1024), oldest first.
    void getBuffer(std::vector<pcap_measured_value_struct> *pRecords);
    // Fills `pValues` with the seven results; nothing when null.
    void getMeasure(std::vector<int> *pValues);

    // The capture thread, and the libpcap callback it hands every packet to;
    // both take the object as their untyped argument.
    static void *doWork(void *object);
    static void onPacketReceived(u_char *object, const pcap_pkthdr *header, const u_char *bytes);

    // Read by the command handlers to decide whether to reload and start.
    std::atomic<bool> m_running{false};           // a capture thread was started and not stopped
    std::string m_filter = "host 239.0.0.1 && port 1234"; // of the next start
    protocol m_protocol = UDP;                    // carriage of the stream; read by the capture thread

private:
    pcap_t *m_handle = nullptr; // of the current capture; cleared by the capture thread before it closes it
    std::mutex m_handleMutex;   // guards m_handle once the capture thread runs
    pthread_t m_thread{};
    RecordWindow m_buffer; // guarded by m_mutex
    std::mutex m_mutex;
    PacketAnalysis m_analysis;
    std::atomic<bool> *m_pJoinPending;
};
