#include "worker.h"

#include "globals.h"
#include "mydata.h"
#include "serialport.h"
#include "commands/uart_command.h"
#include "measure/ethernetmeasurement.h"
#include "system/boardpaths.h"
#include "system/network.h"
#include "system/system_config.h"

#include <QDebug>
#include <QElapsedTimer>

#include <gst/gst.h>
#include <gst/mpegts/mpegts.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

constexpr int tickMs = 5;
// A read window that has not seen its final "\n" closes after this long.
constexpr qint64 windowTimeoutMs = 99;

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
    int status = system("nmcli networking on");
    (void)status;

    writeDefaults();
    net.SetDHCP(data.vlanOn, data.vlanId);

    if (access(boardpaths::debugSerial, W_OK) != 0)
        qDebug().nospace() << "Debug serial port " << boardpaths::debugSerial << " missing: its diagnostics are lost";

    uart.SerialPortConnect();
    char greeting[] = "HELLO !\r\n";
    uart.SerialPortWrite(greeting, static_cast<int>(std::strlen(greeting)));

    systconf.SetAlsaVolume();
    ethMes = new ETHERNETMeasurement(&net.m_joinPending);

    gst_init(nullptr, nullptr);
    gst_mpegts_initialize();
    referenceMpegtsEnums();

    connect(&timer, SIGNAL(timeout()), this, SLOT(doWork()));
    timer.setSingleShot(true);
    timer.start(tickMs);

    dabStarted = false;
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
        if (stopwatch.elapsed() > windowTimeoutMs)
            return ReceivedBytes;
        if (ReceivedBytes > 0 && m_receive.bytes[ReceivedBytes - 1] == '\n')
            return ReceivedBytes;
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
    case CommandId::ConsoleCommand:
        Uart_ConsoleCommand(argument);
        break;
    }
}

void Worker::doWork()
{
    uart.KeepLineOpen();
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
    timer.start(tickMs);
}

void Worker::watchEthernetLink()
{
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
