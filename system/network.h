#pragma once

#include "tools.h"

#include <atomic>
#include <string>

struct MyData;

// The board's Ethernet port and its multicast reception, through the
// platform's tools: NetworkManager connections (nmcli), the multicast
// routing daemon (smcroute), and the port status (ifconfig, ethtool).
// One instance, `net`; address set-ups also use temporary ones.
class Network {
public:
    // The join reads the stream's group and the port's VLAN from
    // `settings`, which outlives the object.
    explicit Network(const MyData &settings);

    // Replaces the port's connection by a DHCP one, on the port or its VLAN.
    // Each nmcli call is ended after `toolLimitMs` (the start-up gives
    // its shorter bound).
    void SetDHCP(bool vlanOn, std::string vlanId, int toolLimitMs = toolTimeLimitMs);
    // Switches all of NetworkManager's networking on or off (nmcli).
    void SetNetworking(bool on, int toolLimitMs = toolTimeLimitMs);
    // Replaces the port's connection by a static one.
    void SetStaticIP(std::string address, std::string netmask, bool vlanOn, std::string vlanId);

    // Prefix length of a dotted netmask.
    static int HowManyBitsInMask(const std::string &netmask);
    // The gateway the board uses for a static address: its .254.
    static std::string GatewayFor(const std::string &address);

    void StartSmcroute();
    void StopSmcroute();
    // Joins the stream's multicast group; up to three attempts, restarting
    // the routing daemon after each refusal. Clears m_joinPending on success;
    // after three refusals the next try waits (1 s, 2 s, 4 s ... 30 s).
    void SendJoinMulticast();
    // A join of a new group is due now, whatever the tries before; the
    // command loop is woken for it.
    void RequestJoin();
    // A join is pending and its pause after the last refused try is over.
    bool JoinDue() const;
    // Milliseconds until a pending join is due (0 when it is); -1 when
    // none is pending.
    int MsUntilJoinDue() const;

    static constexpr int firstRetryPauseMs = 1000;
    static constexpr int longestRetryPauseMs = 30000;

    // ifconfig's text for the port, then ethtool's from "Speed" on.
    std::string GetIpStatus();

    // A join of the stream's group is due. Raised by "server=" and by a
    // measurement start, read by the command loop, cleared by a join.
    std::atomic<bool> m_joinPending;

private:
    const MyData &m_settings;
    bool m_smcrouteRunning;
    // Command thread only: the pause after the last refused try, and when
    // the next try is due (monotonic ms).
    int m_retryPauseMs = 0;
    long long m_nextTryMs = 0;
};

// The port's interface name: "eth0", or its VLAN interface "eth0.<id>".
std::string portInterfaceName(bool vlanOn, const std::string &vlanId);
