#include "worker.h"

#include "app/globals.h"
#include "commands/uart_command.h"
#include "io/serialport.h"
#include "io/socketcom.h"
#include "measure/ethernetmeasurement.h"
#include "settings/mydata.h"
#include "system/boardpaths.h"
#include "system/loopwake.h"
#include "system/network.h"
#include "system/stopsignal.h"
#include "system/system_config.h"
#include "system/tools.h"

#include <QCoreApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QSocketNotifier>

#include <algorithm>
#include <chrono>

#include <gst/gst.h>
#include <gst/mpegts/mpegts.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

constexpr int safetyPollMs = 1000;
// How long the start-up waits for the stop of the reboot that a boot
// update asked for (systemd stops the services within seconds), and for
// the restart that the daemon's package asks for some 10 s after it is
// installed.
constexpr int rebootStopLimitMs = 30000;
constexpr int restartStopLimitMs = 30000;
// A read window that has not seen its final "\n" closes after this long.
constexpr qint64 windowTimeoutMs = 99;

// Connection attempts to the DAB application, and the pause after each.
constexpr int dabConnectAttempts = 80;
constexpr int dabConnectPauseMs = 500;
// How long a relayed frame waits for the application's answer: long enough
// for an application that tunes or scans before it answers, short enough
// that the loop serves the next command seconds later, not minutes.
constexpr int dabAnswerLimitS = 10;
// Frames in a row without an answer after which the connection is made
// anew: an application that never answers a frame puts every later answer
// one frame behind, which counting cannot tell from a slow application.
constexpr int dabUnansweredBeforeReconnect = 3;
// How long one wait for the answer lasts before the stop request is looked at.
constexpr long long answerWaitSliceMs = 100;
// What ends the DAB application and the compositor, and how long each may
// take when the daemon itself stops (both return at once on a sound board).
const char *const dabApplicationEnd = "killall qt-dab";
const char *const compositorStop = "systemctl stop weston";
constexpr int dabEndAtStopLimitMs = 1500;

long long steadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void writeDefaults()
{
    data.streamAddress = "239.0.0.1";
    data.streamPort = "1234";
    data.dhcpOn = true;
    data.vlanOn = false;
    data.streamProtocol = UDP;
    data.programNumber = 0;
    data.vlanId = "100";
}

// Loads the gst-mpegts enumeration classes up front, so their value names
// are known to every thread that prints sections.
void referenceMpegtsEnums()
{
    const GType types[] = {
        gst_mpegts_section_type_get_type(),
        gst_mpegts_section_table_id_get_type(),
        gst_mpegts_running_status_get_type(),
        gst_mpegts_descriptor_type_get_type(),
        gst_mpegts_dvb_descriptor_type_get_type(),
        gst_mpegts_atsc_descriptor_type_get_type(),
        gst_mpegts_isdb_descriptor_type_get_type(),
        gst_mpegts_misc_descriptor_type_get_type(),
        gst_mpegts_iso639_audio_type_get_type(),
        gst_mpegts_dvb_service_type_get_type(),
        gst_mpegts_dvb_teletext_type_get_type(),
        gst_mpegts_stream_type_get_type(),
        gst_mpegts_section_dvb_table_id_get_type(),
        gst_mpegts_section_atsc_table_id_get_type(),
        gst_mpegts_section_scte_table_id_get_type(),
        gst_mpegts_modulation_type_get_type(),
        gst_mpegts_dvb_code_rate_get_type(),
        gst_mpegts_cable_outer_fec_scheme_get_type(),
        gst_mpegts_terrestrial_transmission_mode_get_type(),
        gst_mpegts_terrestrial_guard_interval_get_type(),
        gst_mpegts_terrestrial_hierarchy_get_type(),
        gst_mpegts_dvb_linkage_type_get_type(),
        gst_mpegts_dvb_linkage_hand_over_type_get_type(),
        gst_mpegts_component_stream_content_get_type(),
        gst_mpegts_content_nibble_hi_get_type(),
    };
    for (GType type : types)
        g_type_class_ref(type);
}

} // namespace

Worker::Worker() : QObject(nullptr)
{
    // A staged boot update is applied (and the board rebooted) first.
    // "reboot" only queues the reboot and returns: the daemon waits for the
    // stop that the reboot brings and then ends without starting the board,
    // so that a controller is not greeted by a board about to go away. A
    // reboot that does not come lets the start-up go on.
    if (systconf.UpdateBootPartition()) {
        if (!pauseUnlessStopping(rebootStopLimitMs)) {
            QMetaObject::invokeMethod(this, "doWork", Qt::QueuedConnection); // it ends the daemon
            return;
        }
        qDebug() << "No stop came within" << rebootStopLimitMs / 1000 << "s of the reboot: starting";
    }
    // An installation that a power cut ended is made again before anything
    // else; the daemon that runs may be the one it replaced, so it waits
    // for the restart the package asks for and leaves the start to the
    // installed one.
    if (FinishInterruptedUpdate()) {
        if (!pauseUnlessStopping(restartStopLimitMs)) {
            QMetaObject::invokeMethod(this, "doWork", Qt::QueuedConnection); // it ends the daemon
            return;
        }
        qDebug() << "No stop came within" << restartStopLimitMs / 1000 << "s of the reinstallation: starting";
    }

    // Every tool before the greeting has the start-up bound: four calls
    // of nmcli that hang keep the greeting back some 20 s, no more.
    net.SetNetworking(true, startupToolTimeLimitMs);

    writeDefaults();
    net.SetDHCP(data.vlanOn, data.vlanId, startupToolTimeLimitMs);

    if (access(boardpaths::debugSerial, W_OK) != 0)
        qDebug().nospace() << "Debug serial port " << boardpaths::debugSerial << " missing: its diagnostics are lost";

    if (uart.SerialPortConnect() != -1)
        greet();

    systconf.SetAlsaVolume();
    ethMes = new ETHERNETMeasurement(&net.m_joinPending);

    gst_init(nullptr, nullptr);
    gst_mpegts_initialize();
    referenceMpegtsEnums();

    const bool fpgaProgrammed = systconf.programFpga();
    usleep(5000);
    if (fpgaProgrammed)
        systconf.pcieRescan();

    m_safetyPoll.setSingleShot(true);
    m_safetyPoll.setInterval(safetyPollMs);
    connect(&m_safetyPoll, SIGNAL(timeout()), this, SLOT(doWork()));
    // The pauses after refused joins are kept to the millisecond, as the
    // old 5 ms tick kept them.
    m_joinRetry.setSingleShot(true);
    m_joinRetry.setTimerType(Qt::PreciseTimer);
    connect(&m_joinRetry, SIGNAL(timeout()), this, SLOT(doWork()));
    if (m_linkNotifications.descriptor() != -1) {
        m_pLinkChanged = new QSocketNotifier(m_linkNotifications.descriptor(), QSocketNotifier::Read, this);
        connect(m_pLinkChanged, SIGNAL(activated(int)), this, SLOT(doWork()));
    }
    if (loopWakeDescriptor() != -1) {
        m_pWoken = new QSocketNotifier(loopWakeDescriptor(), QSocketNotifier::Read, this);
        connect(m_pWoken, SIGNAL(activated(int)), this, SLOT(doWork()));
    }
    // The first pass as soon as the event loop runs.
    QMetaObject::invokeMethod(this, "doWork", Qt::QueuedConnection);

    dabStarted = false;
    m_startedUp = true;
}

void Worker::greet()
{
    char greeting[] = "HELLO !\r\n";
    uart.SerialPortWrite(greeting, static_cast<int>(std::strlen(greeting)));
}

int Worker::readWindow()
{
    std::memset(m_receive.bytes, 0, sizeof(m_receive.bytes));
    ReceivedBytes = 0;
    QElapsedTimer stopwatch;
    stopwatch.start();
    for (;;) {
        int count = uart.SerialPortRead(m_receive.bytes + ReceivedBytes,
                                        ReceiveBuffer::windowSize - ReceivedBytes);
        if (count > 0)
            ReceivedBytes += count;
        const qint64 elapsed = stopwatch.elapsed();
        if (elapsed > windowTimeoutMs)
            return ReceivedBytes;
        if (ReceivedBytes > 0 && m_receive.bytes[ReceivedBytes - 1] == '\n')
            return ReceivedBytes;
        // A full window takes no more bytes: waiting out its time would
        // only let the line back up.
        if (ReceivedBytes == ReceiveBuffer::windowSize)
            return ReceivedBytes;
        // Sleep until the line brings more or the window's time is up.
        uart.WaitForInput(static_cast<int>(windowTimeoutMs + 1 - elapsed));
    }
}

bool Worker::guardHolds(Guard guard) const
{
    switch (guard) {
    case Guard::None:
        return true;
    case Guard::DabStopped:
        return !dabStarted;
    case Guard::DabStarted:
        return dabStarted;
    }
    return false;
}

void Worker::runCommand(const CommandRow &row, std::string argument)
{
    // The rest of a window read before a stop was asked for is not run.
    if (stopRequested())
        return;
    switch (row.id) {
    case CommandId::GetInterface:
        Uart_GetInterface();
        break;
    case CommandId::SetInterface:
        Uart_SetInterface(argument);
        break;
    case CommandId::GetServer:
        Uart_GetServer();
        break;
    case CommandId::SetServer:
        Uart_SetServer(argument);
        net.RequestJoin();
        break;
    case CommandId::Scancur:
        Uart_Scancur();
        break;
    case CommandId::StreamInfo:
        Uart_StreamInfo();
        break;
    case CommandId::VideoStatus:
        Uart_GstreamerStatus();
        break;
    case CommandId::GetNit:
        Uart_GetNIT();
        break;
    case CommandId::GetPmt:
        Uart_GetPMT();
        break;
    case CommandId::Play:
        Uart_Play(argument);
        break;
    case CommandId::GetIat:
        Uart_GetIAT();
        break;
    case CommandId::GetEthernetMeasurement:
        Uart_GetEthernetMeasurement();
        break;
    case CommandId::Ping:
        Uart_Ping(argument);
        break;
    case CommandId::Version:
        Uart_Version();
        break;
    case CommandId::Update:
        Uart_Update(argument);
        break;
    case CommandId::SendTs:
        Uart_SendTS();
        break;
    case CommandId::GetT2miFrame:
        Uart_GetT2MIFrame();
        break;
    case CommandId::IpStatus:
        Uart_IpStatus();
        break;
    case CommandId::ScancurEbs:
        Uart_ScancurEBS();
        break;
    case CommandId::PlayEbs:
        Uart_PlayEBS(argument);
        break;
    case CommandId::ServiceNameEbs:
        Uart_ServiceNameEBS(argument);
        break;
    case CommandId::StatusEbs:
        Uart_StatusEBS();
        break;
    case CommandId::InfoEbs:
        Uart_InfoEBS();
        break;
    case CommandId::AudioLevelEbs:
        Uart_AudioLevelEBS();
        break;
    case CommandId::VersionEbs:
        Uart_VersionEBS();
        break;
    case CommandId::PvrRecord:
        Uart_PVR_Record();
        break;
    case CommandId::PvrStop:
        Uart_PVR_Stop();
        break;
    case CommandId::PvrScan:
        Uart_PVR_Scan();
        break;
    case CommandId::PvrReclist:
        Uart_PVR_Reclist();
        break;
    case CommandId::PvrExport:
        Uart_PVR_Export();
        break;
    case CommandId::StartDab:
        startDAB();
        break;
    case CommandId::StopDab:
        stopDAB();
        break;
    case CommandId::DabFrame:
        relayDab(std::move(argument));
        break;
    case CommandId::ConsoleCommand:
        Uart_ConsoleCommand(argument);
        break;
    }
}

void Worker::doWork()
{
    takeLoopWakes();
    if (stopRequested()) {
        finish();
        return;
    }
    if (uart.KeepLineOpen())
        greet(); // the line came after the start-up
    if (uart.IsInputBytesPending() > 0) {
        int received = readWindow();
        if (received > 0) {
            walkCommands(
                m_receive, received, dispatchTable, dispatchTableSize,
                [this](Guard guard) { return guardHolds(guard); },
                [this](const CommandRow &row, std::string argument) { runCommand(row, std::move(argument)); });
        }
    }

    watchEthernetLink();
    watchLine();
    armJoinRetry();
    m_safetyPoll.start();
}

void Worker::watchLine()
{
    const int line = uart.descriptor();
    if (m_pLineReadable && static_cast<int>(m_pLineReadable->socket()) == line)
        return;
    // The old descriptor is closed already: its notifier goes before the
    // event loop polls again.
    delete m_pLineReadable;
    m_pLineReadable = nullptr;
    if (line == -1)
        return;
    m_pLineReadable = new QSocketNotifier(line, QSocketNotifier::Read, this);
    connect(m_pLineReadable, SIGNAL(activated(int)), this, SLOT(doWork()));
}

void Worker::armJoinRetry()
{
    // With the link down the link coming up joins.
    const int dueInMs = net.MsUntilJoinDue();
    if (dueInMs < 0 || !EthernetConnected) {
        m_joinRetry.stop();
        return;
    }
    m_joinRetry.start(dueInMs);
}

void Worker::finish()
{
    markStopTaken();
    qDebug() << "Stopping";
    gstStop();
    net.StopSmcroute();
    endDabAtStop();
    if (uart.isOpen())
        uart.SerialPortDisconnect();
    QCoreApplication::exit(0);
}

void Worker::startDAB()
{
    m_dabLaunched = true;
    gstStop();
    if (!pauseUnlessStopping(200))
        return;
    qDebug() << "Z540MQX  : systemctl start weston";
    Uart_ConsoleCommand("systemctl start weston");
    if (!pauseUnlessStopping(3000))
        return;
    const std::string startApplication = std::string(boardpaths::dabProgram) + " &";
    qDebug().nospace() << "Z540MQX  : command:" << startApplication.c_str();
    Uart_ConsoleCommand(startApplication);

    fputs("Z540MQ connect socket : .", stderr);
    for (int attempt = 0; attempt < dabConnectAttempts; ++attempt) {
        connectDab();
        if (!pauseUnlessStopping(dabConnectPauseMs))
            break;
        if (dabSocket->get_state() != -1)
            break;
    }
    if (dabSocket->get_state() != -1)
        dabStarted = true;
}

void Worker::stopDAB()
{
    Uart_ConsoleCommand(dabApplicationEnd);
    qDebug().nospace() << "Z540MQX  : " << dabApplicationEnd;
    delete dabSocket;
    dabSocket = nullptr;
    fputs("\n\nZ540MQX  : socket deleted\n\n", stderr);
    qDebug() << "Z540MQX  : socket delete";
    if (!pauseUnlessStopping(4000))
        return;
    qDebug().nospace() << "Z540MQX  : " << compositorStop;
    Uart_ConsoleCommand(compositorStop);
    dabStarted = false;
    m_dabLaunched = false;
}

void Worker::endDabAtStop()
{
    delete dabSocket;
    dabSocket = nullptr;
    if (!m_dabLaunched)
        return;
    // As "STOP_DAB" does, without its pause: the application must not
    // outlive the daemon that started it.
    qDebug().nospace() << "Z540MQX  : " << dabApplicationEnd;
    runShell(dabApplicationEnd, dabEndAtStopLimitMs);
    qDebug().nospace() << "Z540MQX  : " << compositorStop;
    runShell(compositorStop, dabEndAtStopLimitMs);
    m_dabLaunched = false;
}

void Worker::connectDab()
{
    // A failed attempt has closed its socket already; only the object goes.
    delete dabSocket;
    dabSocket = new socketcom();
    m_dabLateBytes = 0;
    m_dabUnansweredInARow = 0;
}

void Worker::relayDab(std::string frame)
{
    const int frameSize = ReceiveBuffer::frameSize;
    if (!dabSocket || static_cast<int>(frame.size()) != frameSize)
        return;
    // What came while no frame waited: late answers, thrown away as owed,
    // and bytes that answer no frame.
    const int between = dabSocket->discardPending();
    if (between == -1)
        dabSocket->closeConnection(); // the application closed it
    else
        m_dabLateBytes -= std::min(between, m_dabLateBytes);
    if (dabSocket->get_state() == -1) {
        // Closed by the application or given up (below), or the last
        // attempt failed: a new connection for this frame.
        connectDab();
        if (dabSocket->get_state() == -1) {
            qDebug() << "Z540MQX  : no connection to the DAB application";
            return;
        }
    }
    if (dabSocket->send(frame.data(), frameSize) != frameSize) {
        qDebug() << "Z540MQX  : the frame did not reach the DAB application";
        return;
    }

    // The answers come in the order of the frames: first the rest of the
    // late ones, thrown away as they arrive, then this frame's. A stream
    // socket may hand either over in pieces.
    char answer[ReceiveBuffer::frameSize] = {};
    int received = 0;
    const long long deadline = steadyMs() + dabAnswerLimitS * 1000;
    while (received < frameSize) {
        if (stopRequested())
            return;
        const long long left = deadline - steadyMs();
        if (left <= 0) {
            // The rest of this answer is late: it is thrown away when it comes.
            qDebug() << "Z540MQX  : no answer from the DAB application";
            m_dabLateBytes += frameSize - received;
            if (++m_dabUnansweredInARow >= dabUnansweredBeforeReconnect) {
                qDebug() << "Z540MQX  : the DAB application is out of step: a new connection at the next frame";
                dabSocket->closeConnection();
            }
            return;
        }
        // In slices, so that a stop of the daemon is seen.
        if (!dabSocket->waitReadable(static_cast<int>(std::min(left, answerWaitSliceMs))))
            continue;
        char late[ReceiveBuffer::frameSize];
        const bool takesLate = m_dabLateBytes > 0;
        const int count = takesLate ? dabSocket->read(late, std::min(m_dabLateBytes, frameSize))
                                    : dabSocket->read(answer + received, frameSize - received);
        if (count <= 0) {
            qDebug() << "Z540MQX  : the DAB application closed the connection";
            dabSocket->closeConnection();
            return;
        }
        if (takesLate)
            m_dabLateBytes -= count;
        else
            received += count;
    }
    m_dabUnansweredInARow = 0;
    uart.SerialPortWrite(answer, frameSize);
}

void Worker::watchEthernetLink()
{
    // A cable pulled and put back while the loop was held (a window, a
    // handler) is up again by now: the kernel's word that it went down
    // takes the monitor through the pull before it sees the plug.
    const std::string port = portInterfaceName(data.vlanOn, data.vlanId);
    if (m_linkNotifications.takeSawDown(port) && EthernetConnected) {
        EthernetConnected = false;
        net.StopSmcroute();
    }
    if (!systconf.ethernetConneted()) {
        EthernetConnected = false;
        net.StopSmcroute();
        return;
    }
    if (!EthernetConnected) {
        // The link came up: restart multicast routing and join the group.
        net.StopSmcroute();
        net.StartSmcroute();
        usleep(500000);
        EthernetConnected = true;
        net.SendJoinMulticast();
    } else if (net.JoinDue()) {
        EthernetConnected = true;
        net.SendJoinMulticast();
    }
}
