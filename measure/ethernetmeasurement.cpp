#include "ethernetmeasurement.h"

#include "system/loopwake.h"

#include <QDebug>

#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

constexpr const char *portDevice = "eth0";
constexpr const char *vlanDevice = "eth0.";
constexpr size_t deviceNameMax = 255;
constexpr int readTimeoutMs = 100;
// In immediate mode libpcap hands packets over one ring slot at a time,
// a slot per frame (TPACKET_V2), each slot sized for the snapshot length
// below, two to a 4 KiB page: the ring takes some 1.3 times its size in
// memory. 16 MiB are about 10000 slots, 110 ms of a 1 Gbit/s stream of full
// frames, the capture thread's margin for being scheduled late. On a veth
// (capture_rate --rings) 4 MiB took 1.1 Gbit/s without a drop and 2 MiB
// dropped at 1; 16 MiB keep the daemon near 40 MB while it captures.
constexpr int captureBufferBytes = 16 * 1024 * 1024;
// The longest frame of a 1500-byte MTU with a VLAN tag: the analysis reads
// the headers and the transport-stream packets of one datagram, no more.
// Without it libpcap sizes each slot for 64 KiB (the receive offloads of
// the interface allow that much), one slot per 128 KiB block.
constexpr int captureSnapBytes = 1522;
constexpr useconds_t settleMicros = 50000;

} // namespace

ETHERNETMeasurement::ETHERNETMeasurement(std::atomic<bool> *pJoinPending) : m_pJoinPending(pJoinPending)
{
    qDebug() << "------------------pcap constr ------------------";
}

ETHERNETMeasurement::~ETHERNETMeasurement()
{
    stop();
    qDebug() << "------------------pcap destruct ------------------";
}

void ETHERNETMeasurement::load(protocol streamProtocol, const std::string &filter)
{
    stop();
    qDebug() << "------------------pcap load ------------------";
    m_protocol = streamProtocol;
    m_filter = filter;
}

void ETHERNETMeasurement::start(bool vlanOn)
{
    stop();
    // Whether it succeeds or not, nothing of a capture before is measured:
    // no packet, counter or window; no figure until this one measures some.
    m_analysis.restart();
    qDebug() << "------------------pcap start input ------------------";

    char errorText[PCAP_ERRBUF_SIZE];
    pcap_if_t *devices = nullptr;
    if (pcap_findalldevs(&devices, errorText) == -1) {
        qDebug() << "pcap_findalldevs error";
        return;
    }
    const char *wanted = vlanOn ? vlanDevice : portDevice;
    std::string device;
    for (pcap_if_t *d = devices; d != nullptr; d = d->next) {
        if (std::strstr(d->name, wanted) != nullptr) {
            device.assign(d->name, strnlen(d->name, deviceNameMax));
            break;
        }
    }
    pcap_freealldevs(devices);
    if (device.empty()) {
        qDebug().nospace() << "No capture device named " << wanted;
        return;
    }
    qDebug().nospace() << device.c_str() << " founded\r\n";

    bpf_u_int32 network = 0;
    bpf_u_int32 netmask = 0;
    if (pcap_lookupnet(device.c_str(), &network, &netmask, errorText) == -1) {
        qDebug() << "Couldn't get netmask for device";
        return;
    }
    pcap_t *handle = pcap_create(device.c_str(), errorText);
    if (handle == nullptr) {
        qDebug() << "Couldn't open device !";
        return;
    }

    // Timestamps from the adapter, to the microsecond; packets handed over
    // at once, and the loop wakes at least every 100 ms; a ring that holds
    // a while of the stream.
    qDebug().nospace() << "pcap_set_tstamp_type (0=success): "
                       << pcap_set_tstamp_type(handle, PCAP_TSTAMP_ADAPTER_UNSYNCED);
    qDebug().nospace() << "pcap_set_tstamp_precision (0=success): "
                       << pcap_set_tstamp_precision(handle, PCAP_TSTAMP_PRECISION_MICRO);
    qDebug().nospace() << "pcap_set_timeout (0=success): " << pcap_set_timeout(handle, readTimeoutMs);
    qDebug().nospace() << "pcap_set_immediate_mode (0=success): " << pcap_set_immediate_mode(handle, 1);
    qDebug().nospace() << "pcap_set_buffer_size (0=success): " << pcap_set_buffer_size(handle, captureBufferBytes);
    qDebug().nospace() << "pcap_set_snaplen (0=success): " << pcap_set_snaplen(handle, captureSnapBytes);
    qDebug().nospace() << "pcap_activate (0=success): " << pcap_activate(handle);
    usleep(settleMicros);

    // A handle that did not activate has no Ethernet link type either.
    if (pcap_datalink(handle) != DLT_EN10MB) {
        qDebug() << "Not an Ethernet adapter\n";
        pcap_close(handle);
        return;
    }
    bpf_program program;
    if (pcap_compile(handle, &program, m_filter.c_str(), 0, netmask) == -1) {
        qDebug() << "Couldn't parse filter\n";
        pcap_close(handle);
        return;
    }
    if (pcap_setfilter(handle, &program) == -1) {
        qDebug() << "Couldn't install filter\n";
        pcap_freecode(&program);
        pcap_close(handle);
        return;
    }
    pcap_freecode(&program);

    {
        std::lock_guard<std::mutex> lock(m_handleMutex);
        m_handle = handle;
    }
    if (pthread_create(&m_thread, nullptr, doWork, this) != 0) {
        qDebug() << "Couldn't start the capture thread";
        std::lock_guard<std::mutex> lock(m_handleMutex);
        m_handle = nullptr;
        pcap_close(handle);
        return;
    }
    m_running = true;
    qDebug() << "------------------pcap start output ------------------";
    if (m_pJoinPending != nullptr) {
        m_pJoinPending->store(true, std::memory_order_release);
        wakeLoop();
    }
}

void ETHERNETMeasurement::stop()
{
    if (!m_running)
        return;
    qDebug() << "------------------pcap stop ------------------";
    {
        // The loop may have ended by itself and its handle be closed.
        std::lock_guard<std::mutex> lock(m_handleMutex);
        if (m_handle != nullptr)
            pcap_breakloop(m_handle);
    }
    pthread_join(m_thread, nullptr);
    m_running = false;
    // The capture thread is gone: nobody else touches the window.
    m_buffer.clear();
}

void ETHERNETMeasurement::getBuffer(std::vector<pcap_measured_value_struct> *pRecords)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_buffer.copyTo(pRecords);
}

void ETHERNETMeasurement::getMeasure(std::vector<int> *pValues)
{
    if (pValues == nullptr)
        return;
    const PacketAnalysis::Results results = m_analysis.measure(time(nullptr));
    pValues->assign(results.begin(), results.end());
}

void *ETHERNETMeasurement::doWork(void *object)
{
    auto *self = static_cast<ETHERNETMeasurement *>(object);
    qDebug() << "------------------pcap loop input ------------------";
    pcap_t *handle = self->m_handle; // set before this thread was created
    pcap_loop(handle, -1, onPacketReceived, reinterpret_cast<u_char *>(self));
    {
        std::lock_guard<std::mutex> lock(self->m_handleMutex);
        self->m_handle = nullptr;
    }
    pcap_close(handle);
    qDebug() << "------------------pcap loop output ------------------";
    return nullptr;
}

void ETHERNETMeasurement::onPacketReceived(u_char *object, const pcap_pkthdr *header, const u_char *bytes)
{
    auto *self = reinterpret_cast<ETHERNETMeasurement *>(object);
    const std::optional<pcap_measured_value_struct> record =
        self->m_analysis.onPacket(self->m_protocol, *header, bytes, time(nullptr));
    if (!record)
        return;
    // Never wait for a reader: while it copies, this packet's record is lost.
    if (self->m_mutex.try_lock()) {
        self->m_buffer.push(*record);
        self->m_mutex.unlock();
    }
}
