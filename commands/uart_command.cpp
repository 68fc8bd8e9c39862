#include "uart_command.h"

#include "app/globals.h"
#include "app/mydata.h"
#include "app/serialport.h"
#include "measure/ethernetmeasurement.h"
#include "media/gstsource.h"
#include "system/boardpaths.h"
#include "system/network.h"
#include "system/system_config.h"
#include "system/tools.h"

#include <QDebug>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

namespace {

void reply(const std::string &bytes)
{
    std::string copy = bytes;
    uart.SerialPortWrite(copy.data(), static_cast<int>(copy.size()));
}

const char *const notConnected = "not connected\n";

void replyBytes(const std::vector<uint8_t> &bytes)
{
    if (bytes.empty())
        return;
    std::vector<uint8_t> copy = bytes;
    uart.SerialPortWrite(reinterpret_cast<char *>(copy.data()), static_cast<int>(copy.size()));
}

// A number in hexadecimal at the start of `text`; 0 when there is none.
int leadingHex(const std::string &text)
{
    int value = 0;
    for (char c : text) {
        int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                    : (c >= 'a' && c <= 'f')                      ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F')                      ? c - 'A' + 10
                                                                  : -1;
        if (digit < 0 || value > 0x7ffffff)
            break;
        value = value * 16 + digit;
    }
    return value;
}

// A field of the caps' first structure as text, empty when absent.
std::string capsField(const GstStructure *structure, const char *field)
{
    const GValue *value = gst_structure_get_value(structure, field);
    if (!value)
        return std::string();
    gchar *text = gst_value_serialize(value);
    std::string result = text ? text : "";
    g_free(text);
    return result;
}

bool contains(const std::string &text, const char *piece)
{
    return text.find(piece) != std::string::npos;
}

// Stops the stream measurement: what the board receives is about to change.
void stopMeasurement()
{
    ethMes->stop();
}

// The steps "getiat?" and "getethernetmes?" share: the pipeline of the
// active source stopped, the capture (re)loaded and started on the
// stream. False when the link is down ("not connected\n" is sent).
bool startMeasurement()
{
    if (instance)
        instance->stop();
    std::string address = data.streamAddress;
    std::string port = data.streamPort;
    removeLineEnds(&address);
    removeLineEnds(&port);
    const std::string filter = "host " + address + " && port " + port;
    if (!systconf.ethernetConneted()) {
        reply(notConnected);
        return false;
    }
    if (ethMes->m_filter != filter || ethMes->m_protocol != data.streamProtocol) {
        ethMes->stop();
        ethMes->load(data.streamProtocol, filter);
    }
    if (!ethMes->m_running)
        ethMes->start(data.vlanOn);
    return true;
}

// Makes an IP source from the settings the active one when none is.
bool ensureIpSource()
{
    if (!instance)
        instance = createIpSource(data);
    return instance != nullptr;
}

// The text from `from` up to the next ";" after it, or to the end.
std::string upToSemicolon(const std::string &text, size_t from)
{
    size_t end = text.find(';', from);
    return text.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

const char *protocolWord(protocol value)
{
    switch (value) {
    case UDP:
        return "UDP ";
    case RTP:
        return "RTP ";
    case UDP_T2MI:
        return "UDP_T2MI ";
    case RTP_T2MI:
        return "RTP_T2MI ";
    }
    return "";
}

} // namespace

void Uart_SetServer(std::string argument)
{
    qDebug() << "SETserver\n";

    const size_t newline = argument.find('\n');

    // Longer words first: the short ones are contained in them.
    static const struct {
        const char *word;
        protocol value;
    } protocolWords[] = {
        {"UDP_T2MI", UDP_T2MI},
        {"RTP_T2MI", RTP_T2MI},
        {"UDP", UDP},
        {"RTP", RTP},
    };
    for (const auto &candidate : protocolWords) {
        if (argument.find(candidate.word) != std::string::npos) {
            data.streamProtocol = candidate.value;
            break;
        }
    }

    size_t spaces[4];
    size_t from = 0;
    for (size_t &space : spaces) {
        space = argument.find(' ', from);
        from = space == std::string::npos ? space : space + 1;
    }

    if (spaces[0] != std::string::npos && spaces[1] != std::string::npos && spaces[0] != 0) {
        std::string address = argument.substr(spaces[0] + 1, spaces[1] - spaces[0] - 1);
        const size_t portStart = spaces[1] + 1;
        size_t portEnd = spaces[2];
        if (portEnd == std::string::npos)
            portEnd = (newline != std::string::npos && newline >= portStart) ? newline : argument.size();
        std::string port = argument.substr(portStart, portEnd - portStart);
        removeLineEnds(&address);
        removeLineEnds(&port);
        data.streamAddress = address;
        data.streamPort = port;
    }

    const bool t2mi = data.streamProtocol == UDP_T2MI || data.streamProtocol == RTP_T2MI;
    if (t2mi && spaces[2] != std::string::npos && spaces[3] != std::string::npos) {
        readLeadingInt(argument.substr(spaces[2] + 1), &data.t2mi.pid);
        readLeadingInt(argument.substr(spaces[3] + 1), &data.t2mi.plpid);
    }
}

std::string ServerReply()
{
    return protocolWord(data.streamProtocol) + data.streamAddress + " " + data.streamPort + "\n";
}

void Uart_GetServer()
{
    qDebug() << "GETserver\n";
    reply(ServerReply());
}

void Uart_ConsoleCommand(std::string commandLine)
{
    qDebug().nospace() << "Console command :" << commandLine.c_str();
    setenv("QT_QPA_PLATFORM", "wayland", 1);
    setenv("XDG_RUNTIME_DIR", "/run/user/0", 1);
    int status = system(commandLine.c_str());
    (void)status;
}

void Uart_GetInterface()
{
    qDebug() << "GETinterface\n";
    if (!systconf.ethernetConneted()) {
        reply(notConnected);
        return;
    }
    std::string address;
    std::string netmask;
    systconf.GetIpAddress(&address);
    systconf.GetIpNetmask(&netmask);
    removeLineEnds(&address);
    removeLineEnds(&netmask);
    reply(address + " " + netmask + "\n");
}

void Uart_SetInterface(std::string argument)
{
    qDebug() << "SETinterface\n";

    const size_t ethtool = argument.find("ethtool");
    if (ethtool != std::string::npos) {
        std::vector<std::string> words = splitWords(upToSemicolon(argument, ethtool));
        words.erase(words.begin()); // the word "ethtool" itself: the program is ethtool
        runTool("ethtool", words);
    }

    const std::string vlanKey = "vlan_id=";
    const size_t vlan = argument.find(vlanKey);
    if (vlan != std::string::npos) {
        data.vlanId = upToSemicolon(argument, vlan + vlanKey.size());
        removeLineEnds(&data.vlanId);
        data.vlanOn = true;
    } else {
        data.vlanOn = false;
    }

    if (argument.find("dhcp") != std::string::npos) {
        systconf.SetDHCPOn(&data);
    } else {
        data.dhcpOn = false;
        const size_t blank = argument.find(' ');
        data.staticIp = blank == std::string::npos ? argument : argument.substr(0, blank);
        data.staticNetmask = blank == std::string::npos ? argument : argument.substr(blank + 1);
        removeLineEnds(&data.staticIp);
        removeLineEnds(&data.staticNetmask);
        systconf.SetupInterfaceIP(&data);
    }
    stopMeasurement();
}

void Uart_GetIAT()
{
    qDebug() << "GETiat\n";
    if (!startMeasurement())
        return;
    std::vector<pcap_measured_value_struct> records;
    ethMes->getBuffer(&records);
    for (const pcap_measured_value_struct &record : records) {
        char text[32];
        int length = std::snprintf(text, sizeof(text), "%lld;", static_cast<long long>(record.iat));
        uart.SerialPortWrite(text, length);
    }
}

void Uart_GetEthernetMeasurement()
{
    qDebug() << "GETethernetmes\n";
    if (!startMeasurement())
        return;
    std::vector<int> values;
    ethMes->getMeasure(&values);
    std::string bytes;
    for (int value : values) {
        const uint32_t word = static_cast<uint32_t>(value);
        for (int shift = 0; shift < 32; shift += 8)
            bytes += static_cast<char>((word >> shift) & 0xff);
    }
    reply(bytes);
}

void Uart_IpStatus()
{
    qDebug() << "IPStatus\n";
    std::string status = net.GetIpStatus();
    reply(status);
    systconf.special_debug(status.data(), static_cast<int>(status.size()));
}

void Uart_Ping(std::string commandLine)
{
    qDebug() << "PINg\n";
    std::string output = systconf.Ping(commandLine);
    for (char &byte : output)
        uart.SerialPortWrite(&byte, 1);
}

void Uart_Scancur()
{
    qDebug() << "SCANcur\n";
    stopMeasurement();
    delete instance;
    instance = createIpSource(data);
    if (instance)
        instance->scanStream();
}

void Uart_Play(std::string argument)
{
    qDebug() << "PLay\n";
    int32_t programNumber = 0;
    if (!readLeadingInt(argument, &programNumber))
        programNumber = 0;
    data.programNumber = programNumber;
    if (!ensureIpSource())
        return;
    instance->stop();
    instance->play(data.programNumber);
}

void Uart_GstreamerStatus()
{
    qDebug() << "VIDeostatus\n";
    if (!instance)
        return;
    std::string state;
    instance->status(&state);
    reply(state);
}

void Uart_StreamInfo()
{
    qDebug() << "STReaminfos\n";
    if (!instance)
        return;
    std::vector<uint8_t> *information = instance->getStreamInformation();
    if (information)
        replyBytes(*information);
}

void Uart_GetNIT()
{
    qDebug() << "GETnit\n";
    if (instance)
        replyBytes(instance->getNIT());
}

void Uart_GetPMT()
{
    qDebug() << "GETpmt\n";
    std::vector<uint8_t> pmt;
    if (instance && instance->getPMT(&pmt))
        replyBytes(pmt);
}

void Uart_SendTS()
{
    qDebug() << "SENDts\n";
    if (!ensureIpSource())
        return;
    instance->stop();
    instance->sendStream();
}

void writeFramePieces(const unsigned char *bytes, size_t count,
                      const std::function<void(const unsigned char *, size_t)> &write,
                      const std::function<void()> &drain)
{
    const size_t pieceSize = 4096;
    for (size_t sent = 0; sent < count; sent += pieceSize) {
        if (sent > 0)
            drain();
        write(bytes + sent, std::min(pieceSize, count - sent));
    }
}

void Uart_GetT2MIFrame()
{
    qDebug() << "GetT2MIFrame\n";
    std::vector<unsigned char> buffer(100000);
    const auto capacity = static_cast<unsigned int>(buffer.size());
    unsigned int size = 0;
    if (data.streamProtocol == UDP_T2MI) {
        if (auto *source = dynamic_cast<udpsource *>(instance))
            size = source->GetT2MIFrame(buffer.data(), capacity);
    } else if (data.streamProtocol == RTP_T2MI) {
        if (auto *source = dynamic_cast<rtpsource *>(instance))
            size = source->GetT2MIFrame(buffer.data(), capacity);
    }
    writeFramePieces(
        buffer.data(), size,
        [](const unsigned char *piece, size_t length) {
            uart.SerialPortWrite(reinterpret_cast<char *>(const_cast<unsigned char *>(piece)),
                                 static_cast<int>(length));
        },
        [] { uart.DrainOutput(); });
}

void Uart_PVR_Record()
{
    qDebug() << "Uart_PVR_Record\n";
    if (!instance)
        instance = new pciesource();
    if (dynamic_cast<filesource *>(instance)) {
        // The only file source plays the recording itself: recording it
        // would overwrite the file while it is being read.
        qDebug() << "Uart_PVR_Record: the recording is being played, not recording over it";
        return;
    }
    instance->recordStream(boardpaths::recordFile);
}

void Uart_PVR_Stop()
{
    qDebug() << "Uart_PVR_Stop";
    stopMeasurement();
    gstStop();
}

void Uart_PVR_Scan()
{
    qDebug() << "Uart_PVR_Scan";
    stopMeasurement();
    gstStop();
    instance = new filesource(boardpaths::recordFile);
    instance->scanStream();
}

void Uart_PVR_Reclist()
{
    qDebug() << "Uart_PVR_reclist";
    FILE *recording = std::fopen(boardpaths::recordFile, "rb");
    if (!recording) {
        reply("reclist file:0 Bytes");
        return;
    }
    std::fseek(recording, 0, SEEK_END);
    long long size = std::ftell(recording);
    std::fclose(recording);
    reply("reclist file:" + std::to_string(size) + " Bytes");
}

void Uart_PVR_Export()
{
    qDebug() << "Uart_PVR_Export";
    stopMeasurement();
    gstStop();
    reply("PVR_export_ok\n");

    FILE *recording = std::fopen(boardpaths::recordFile, "rb");
    if (!recording)
        return;
    int device = open(boardpaths::exportDevice, O_WRONLY);
    if (device == -1) {
        std::fclose(recording);
        return;
    }
    std::fseek(recording, 0, SEEK_END);
    long long remaining = std::ftell(recording);
    std::fseek(recording, 0, SEEK_SET);

    constexpr size_t chunkSize = 1024;
    char chunk[chunkSize];
    for (long long chunks = 0; remaining > 0; ++chunks) {
        size_t length = std::fread(chunk, 1, chunkSize, recording);
        if (length == 0)
            break;
        fd_set writable;
        FD_ZERO(&writable);
        FD_SET(device, &writable);
        struct timeval wait {6, 0};
        int ready = select(device + 1, nullptr, &writable, nullptr, &wait);
        if (ready < 0) {
            qDebug() << "ERROR Uart_Export";
            break;
        }
        if (ready == 0) {
            qDebug() << "TIMEOUT Uart_Export";
            break;
        }
        ssize_t written = write(device, chunk, length);
        (void)written;
        remaining -= static_cast<long long>(length);
        if (chunks % 100 == 0)
            qDebug() << "Export remaining=" << remaining;
    }
    sleep(1);
    close(device);
    std::fclose(recording);
}

void Uart_ScancurEBS()
{
    qDebug() << "SCANcurPCIE\n";
    stopMeasurement();
    gstStop();
    instance = new pciesource();
    instance->scanStream();
}

void Uart_PlayEBS(std::string argument)
{
    qDebug() << "PLayPCIE n°" << argument.c_str() << "\n";
    reply("*0C_d.SX");
    const int serviceNumber = leadingHex(argument);
    data.ebsServiceNumber = serviceNumber;
    const int position = serviceNumber > 0 ? serviceNumber - 1 : serviceNumber;
    if (!instance)
        instance = new pciesource();
    data.programNumber = instance->getProgramNumber(position);
    instance->play(data.programNumber);
}

void Uart_ServiceNameEBS(std::string argument)
{
    qDebug() << "ServiceNameEBS\n";
    reply("Service" + std::to_string(leadingHex(argument)));
}

void Uart_StatusEBS()
{
    qDebug() << "STAtusEBS\n";
    std::string status = "*17_a.FL:02_NS:00$_DS:00";
    if (instance && instance->getStreamInformation()) {
        char text[64];
        std::snprintf(text, sizeof(text), "*17_a.FL:02_NS:%02x$_DS:%02x", instance->getTotalNumberOfProgramsFound(),
                      data.ebsServiceNumber);
        status = text;
    }
    reply(status);
    qDebug() << status.c_str();
}

int EbsVideoCode(const GstCaps *caps)
{
    if (!caps || gst_caps_get_size(caps) == 0)
        return 0;
    const GstStructure *structure = gst_caps_get_structure(caps, 0);
    const std::string name = gst_structure_get_name(structure);
    if (contains(name, "video/mpeg")) {
        if (!gst_structure_has_field(structure, "mpegversion"))
            return 0;
        return contains(capsField(structure, "mpegversion"), "4") ? 3 : 1;
    }
    const struct {
        const char *name;
        int code;
    } codes[] = {{"video/x-h265", 15}, {"video/x-vp9", 14}, {"video/x-vp8", 10}, {"video/x-vp6", 8}, {"video/x-h264", 2}};
    for (const auto &entry : codes)
        if (contains(name, entry.name))
            return entry.code;
    return 0;
}

int EbsAudioCode(const GstCaps *caps)
{
    if (!caps || gst_caps_get_size(caps) == 0)
        return 0;
    const GstStructure *structure = gst_caps_get_structure(caps, 0);
    const std::string name = gst_structure_get_name(structure);
    if (contains(name, "audio/mpeg")) {
        if (!gst_structure_has_field(structure, "mpegversion"))
            return 0;
        const std::string version = capsField(structure, "mpegversion");
        if (contains(version, "4"))
            return 1;
        if (contains(version, "1")) {
            if (!gst_structure_has_field(structure, "layer"))
                return 0;
            const std::string layer = capsField(structure, "layer");
            return contains(layer, "3") ? 5 : contains(layer, "2") ? 4 : 3;
        }
        return contains(version, "2") ? 1 : 0;
    }
    const struct {
        const char *name;
        int code;
    } codes[] = {{"audio/x-ac3", 2}, {"audio/x-eac3", 7}, {"audio/x-ac4", 11}};
    for (const auto &entry : codes)
        if (contains(name, entry.name))
            return entry.code;
    return 0;
}

void Uart_InfoEBS()
{
    qDebug() << "INFoEBS\n";
    int videoCode = 0, width = 0, height = 0, audioCode = 0;
    if (instance) {
        // Each caps text goes to the debug stream before its code is taken.
        auto codeOf = [](GstCaps *caps, int (*code)(const GstCaps *)) {
            if (!caps)
                return 0;
            gchar *text = gst_caps_to_string(caps);
            qDebug() << text;
            g_free(text);
            int result = code(caps);
            gst_caps_unref(caps);
            return result;
        };
        videoCode = codeOf(instance->getVideoDecodedCaps(), EbsVideoCode);
        audioCode = codeOf(instance->getAudioDecodedCaps(), EbsAudioCode);
        auto clamp = [](int value) { return value < 0 ? 0 : value > 0xffff ? 0xffff : value; };
        width = clamp(instance->getVideoDecodedWidth());
        height = clamp(instance->getVideoDecodedHeight());
    }
    char text[64];
    std::snprintf(text, sizeof(text), "*32_e.DI:%04x_%04x_%04x_0000_%04x_0000_0000_0000_$", videoCode, width, height,
                  audioCode);
    reply(text);
    qDebug() << text;
}

void Uart_AudioLevelEBS()
{
    qDebug() << "AudioLevelEBS\n";
    reply("*07_o.$");
}
