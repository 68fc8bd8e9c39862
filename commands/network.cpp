#include "network.h"

#include "replies.h"

#include "commands/processobjects.h"
#include "io/serialport.h"
#include "measure/capturefilter.h"
#include "measure/ethernetmeasurement.h"
#include "media/gstsource.h"
#include "settings/mydata.h"
#include "system/network.h"
#include "system/system_config.h"
#include "system/tools.h"

#include <QDebug>

using commands::notConnected;
using commands::reply;
using commands::stopMeasurement;

namespace {

// How the stream stands for "getiat?" and "getethernetmes?".
enum class StreamMeasurement {
    linkDown,     // "not connected\n" has been sent
    unmeasurable, // the stored address or port makes no capture filter: nothing is measured
    started,      // the capture of the stream runs, or its start failed and it has no records
};

// The steps "getiat?" and "getethernetmes?" share: the pipeline of the
// active source stopped, the capture (re)loaded and started on the
// stream.
StreamMeasurement startMeasurement()
{
    if (instance)
        instance->stop();
    std::string address = data.streamAddress;
    std::string port = data.streamPort;
    removeLineEnds(&address);
    removeLineEnds(&port);
    if (!systconf.ethernetConneted()) {
        reply(notConnected);
        return StreamMeasurement::linkDown;
    }
    std::string filter;
    if (!captureFilterFor(address, port, &filter)) {
        ethMes->stop();
        qDebug().nospace() << "No capture: the stream address '" << address.c_str() << "' or port '"
                           << port.c_str() << "' is not a dotted IPv4 address and a port 0-65535";
        return StreamMeasurement::unmeasurable;
    }
    if (ethMes->m_filter != filter || ethMes->m_protocol != data.streamProtocol) {
        ethMes->stop();
        ethMes->load(data.streamProtocol, filter);
    }
    if (!ethMes->m_running)
        ethMes->start(data.vlanOn);
    return StreamMeasurement::started;
}

// The text from `from` up to the next ";" after it, or to the end.
std::string upToSemicolon(const std::string &text, size_t from)
{
    size_t end = text.find(';', from);
    return text.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// The VLAN ids a port can carry: 1 to 4094 (0 and 4095 are reserved).
constexpr int firstVlanId = 1;
constexpr int lastVlanId = 4094;
constexpr size_t vlanIdDigitsAtMost = 4;

// The VLAN id of an "interface=" argument as a decimal number of the VLAN
// range, without leading zeros; false for anything else (the interface
// name and the nmcli call are made of it).
bool vlanIdOf(const std::string &text, std::string *id)
{
    if (text.empty() || text.size() > vlanIdDigitsAtMost ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const int value = std::stoi(text); // at most four digits: no overflow, no exception
    if (value < firstVlanId || value > lastVlanId)
        return false;
    *id = std::to_string(value);
    return true;
}

// Tells the debug port that an "interface=" was refused for its VLAN id;
// the id is shown with bytes that a terminal would act on replaced.
void reportBadVlanId(const std::string &text)
{
    std::string shown = text;
    for (char &c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
            c = '?';
    std::string line = "interface=: VLAN id '" + shown + "' is not a number from " + std::to_string(firstVlanId) + " to " +
                       std::to_string(lastVlanId) + ": nothing changed\r\n";
    systconf.special_debug(line.data(), static_cast<int>(line.size()));
}

} // namespace

void staticAddressOf(const std::string &argument, std::string *address, std::string *netmask)
{
    const size_t blank = argument.find(' ');
    *address = blank == std::string::npos ? argument : argument.substr(0, blank);
    *netmask = blank == std::string::npos ? argument : upToSemicolon(argument, blank + 1);
    removeLineEnds(address);
    removeLineEnds(netmask);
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

    // A VLAN id that is not one refuses the whole command, before anything runs.
    const std::string vlanKey = "vlan_id=";
    const size_t vlan = argument.find(vlanKey);
    std::string vlanId;
    if (vlan != std::string::npos) {
        std::string text = upToSemicolon(argument, vlan + vlanKey.size());
        removeLineEnds(&text);
        if (!vlanIdOf(text, &vlanId)) {
            reportBadVlanId(text);
            return;
        }
    }

    const size_t ethtool = argument.find("ethtool");
    if (ethtool != std::string::npos) {
        std::vector<std::string> words = splitWords(upToSemicolon(argument, ethtool));
        words.erase(words.begin()); // the word "ethtool" itself: the program is ethtool
        runTool("ethtool", words);
    }

    if (vlan != std::string::npos) {
        data.vlanId = vlanId;
        data.vlanOn = true;
    } else {
        data.vlanOn = false;
    }

    if (argument.find("dhcp") != std::string::npos) {
        systconf.SetDHCPOn(&data);
    } else {
        data.dhcpOn = false;
        staticAddressOf(argument, &data.staticIp, &data.staticNetmask);
        systconf.SetupInterfaceIP(&data);
    }
    stopMeasurement();
}

void Uart_GetIAT()
{
    qDebug() << "GETiat\n";
    const StreamMeasurement stream = startMeasurement();
    if (stream == StreamMeasurement::linkDown)
        return;
    // A stream that is not measured has no records.
    std::vector<pcap_measured_value_struct> records;
    if (stream == StreamMeasurement::started)
        ethMes->getBuffer(&records);
    // One reply for all the records: a line that stalls costs one wait, not one per record.
    std::string bytes;
    for (const pcap_measured_value_struct &record : records)
        bytes += std::to_string(static_cast<long long>(record.iat)) + ";";
    reply(bytes);
}

void Uart_GetEthernetMeasurement()
{
    qDebug() << "GETethernetmes\n";
    const StreamMeasurement stream = startMeasurement();
    if (stream == StreamMeasurement::linkDown)
        return;
    // A stream that is not measured has received nothing, whatever the
    // stream before it left in the results.
    std::vector<int> values(PacketAnalysis::noPackets.begin(), PacketAnalysis::noPackets.end());
    if (stream == StreamMeasurement::started)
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
    reply(systconf.Ping(commandLine));
}
