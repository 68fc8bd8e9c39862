#include "network.h"

#include "loopwake.h"
#include "system_config.h"
#include "tools.h"
#include "settings/mydata.h"

#include <bitset>
#include <charconv>
#include <cstdint>
#include <algorithm>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

const char *const portConnection = "Wired connection 1";
const char *const vlanConnection = "Wired connection 1_vlan";
const char *const port = "eth0";
const char *const dollars = "$$$$$$$$$$$$$$$$$$$$$$$$$$$$$";

void debugSerial(const std::string &text)
{
    std::string bytes = text;
    system_config::special_debug(bytes.data(), static_cast<int>(bytes.size()));
}

void deleteBothConnections(int toolLimitMs)
{
    runTool("nmcli", {"con", "del", portConnection}, toolLimitMs);
    runTool("nmcli", {"con", "del", vlanConnection}, toolLimitMs);
}

std::vector<std::string> splitKeepingEmpty(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    size_t from = 0;
    for (;;) {
        size_t at = text.find(separator, from);
        parts.push_back(text.substr(from, at == std::string::npos ? at : at - from));
        if (at == std::string::npos)
            return parts;
        from = at + 1;
    }
}

// A refusal of the join that a restart of the daemon may cure.
bool joinRefused(const std::string &errorText)
{
    return errorText.find("unknown interface eth0") != std::string::npos ||
           errorText.find("No such device") != std::string::npos;
}

// The control tool could not reach the daemon: it is not listening yet
// (just started on a busy board), and nothing was joined. A restart would
// not reach it either and would start a second daemon beside it.
bool daemonNotListening(const std::string &errorText)
{
    return errorText.find("Cannot find IPC socket") != std::string::npos;
}

const char *const smcrouteNotStarted = "smcroute could not be started (not on PATH?)";

long long monotonicNowMs()
{
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

} // namespace

std::string portInterfaceName(bool vlanOn, const std::string &vlanId)
{
    return vlanOn ? std::string(port) + "." + vlanId : std::string(port);
}

Network::Network(const MyData &settings) : m_joinPending(false), m_settings(settings), m_smcrouteRunning(false) {}

void Network::SetDHCP(bool vlanOn, std::string vlanId, int toolLimitMs)
{
    deleteBothConnections(toolLimitMs);
    if (vlanOn)
        runTool("nmcli", {"con", "add", "type", "vlan", "con-name", vlanConnection, "dev", port, "id", vlanId},
                toolLimitMs);
    else
        runTool("nmcli", {"con", "add", "con-name", portConnection, "ifname", port, "type", "ethernet"}, toolLimitMs);
}

void Network::SetNetworking(bool on, int toolLimitMs)
{
    runTool("nmcli", {"networking", on ? "on" : "off"}, toolLimitMs);
}

void Network::SetStaticIP(std::string address, std::string netmask, bool vlanOn, std::string vlanId)
{
    deleteBothConnections(toolTimeLimitMs);
    const std::string addressWithPrefix = address + "/" + std::to_string(HowManyBitsInMask(netmask));
    if (vlanOn)
        runTool("nmcli", {"con", "add", "type", "vlan", "con-name", vlanConnection, "dev", port, "id", vlanId, "ip4",
                          addressWithPrefix});
    else
        runTool("nmcli", {"con", "add", "con-name", portConnection, "ifname", port, "type", "ethernet", "ip4",
                          addressWithPrefix, "gw4", GatewayFor(address)});
}

int Network::HowManyBitsInMask(const std::string &netmask)
{
    std::vector<std::string> parts = splitKeepingEmpty(netmask, '.');
    int bits = 0;
    for (size_t i = 0; i < parts.size() && i < 4; ++i) {
        const std::string &part = parts[i];
        int32_t value = 0;
        auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (error != std::errc() || end != part.data() + part.size() || part.empty())
            value = 0; // a part that is not a whole number counts as 0
        bits += static_cast<int>(std::bitset<32>(static_cast<uint32_t>(value)).count());
    }
    return bits > 32 ? 24 : bits;
}

std::string Network::GatewayFor(const std::string &address)
{
    std::vector<std::string> parts = splitKeepingEmpty(address, '.');
    parts.back() = "254";
    std::string gateway;
    for (size_t i = 0; i < parts.size(); ++i)
        gateway += (i ? "." : "") + parts[i];
    return gateway;
}

void Network::StartSmcroute()
{
    if (m_smcrouteRunning)
        return;
    ToolOutput started = runTool("smcroute", {"-d"});
    debugSerial(started.started ? textUpToNul(started.standardError) : std::string(smcrouteNotStarted) + "\r\n");
    m_smcrouteRunning = true;
    debugSerial("StartSmcroute()\r\n");
}

void Network::StopSmcroute()
{
    if (!m_smcrouteRunning)
        return;
    runTool("smcroute", {"-k"});
    debugSerial("StopSmcroute()\r\n");
    m_smcrouteRunning = false;
}

void Network::SendJoinMulticast()
{
    if (!m_smcrouteRunning)
        StartSmcroute();
    // The address becomes an argument of smcroute, whose wrapper passes it
    // on through a shell unquoted: anything but a dotted address ("*",
    // "-u/path", a tab) would change what the tool is asked to do.
    if (!isDottedIpv4(m_settings.streamAddress)) {
        debugSerial("SendJoinMulticast(): the stream address '" + m_settings.streamAddress +
                    "' is not a dotted IPv4 address: no group joined\r\n");
        m_joinPending.store(false, std::memory_order_release);
        m_retryPauseMs = 0;
        return;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        debugSerial("SendJoinMulticast()\r\n");
        const std::string interface = portInterfaceName(m_settings.vlanOn, m_settings.vlanId);
        ToolOutput joined = runTool("smcroute", {"-j", interface, m_settings.streamAddress});
        const std::string errorText = joined.started ? textUpToNul(joined.standardError) : smcrouteNotStarted;
        debugSerial("smcroute -j " + interface + " " + m_settings.streamAddress + dollars + " " + errorText + " " + dollars);
        const bool notListening = daemonNotListening(errorText);
        if (joined.started && !joinRefused(errorText) && !notListening) {
            m_joinPending.store(false, std::memory_order_release);
            m_retryPauseMs = 0;
            return;
        }
        if (notListening) {
            usleep(1100000); // the time a restart gives the daemon
            continue;
        }
        runTool("smcroute", {"-k"});
        usleep(100000);
        runTool("smcroute", {"-d"});
        usleep(1000000);
    }
    // Still refused: a later pass of the command loop tries again, also
    // when this call came from the link coming up with no join pending,
    // after a pause that grows with every refused try.
    m_retryPauseMs = m_retryPauseMs == 0 ? firstRetryPauseMs : std::min(2 * m_retryPauseMs, longestRetryPauseMs);
    m_nextTryMs = monotonicNowMs() + m_retryPauseMs;
    debugSerial("join refused, next try in " + std::to_string(m_retryPauseMs / 1000) + " s\r\n");
    m_joinPending.store(true, std::memory_order_release);
}

void Network::RequestJoin()
{
    m_retryPauseMs = 0;
    m_nextTryMs = 0;
    m_joinPending.store(true, std::memory_order_release);
    wakeLoop();
}

bool Network::JoinDue() const
{
    return MsUntilJoinDue() == 0;
}

int Network::MsUntilJoinDue() const
{
    if (!m_joinPending.load(std::memory_order_acquire))
        return -1;
    return static_cast<int>(std::max(0LL, m_nextTryMs - monotonicNowMs()));
}

std::string Network::GetIpStatus()
{
    std::string ifconfigText = textUpToNul(runTool("ifconfig", {port}).standardOutput);
    std::string ethtoolText = textUpToNul(runTool("ethtool", {port}).standardOutput);
    size_t speed = ethtoolText.find("Speed");
    return ifconfigText + (speed == std::string::npos ? std::string() : ethtoolText.substr(speed));
}
