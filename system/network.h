#pragma once

#include <atomic>
#include <string>

// The board's Ethernet port and its multicast reception, through the
// platform's tools: NetworkManager connections (nmcli), the multicast
// routing daemon (smcroute), and the port status (ifconfig, ethtool).
// One instance, `net`; address set-ups also use temporary ones.
class Network {
public:
    Network();

    // Replaces the port's connection by a DHCP one, on the port or its VLAN.
    void SetDHCP(bool vlanOn, std::string vlanId);
    // Replaces the port's connection by a static one.
    void SetStaticIP(std::string address, std::string netmask, bool vlanOn, std::string vlanId);

    // Prefix length of a dotted netmask.
    static int HowManyBitsInMask(const std::string &netmask);
    // The gateway the board uses for a static address: its .254.
    static std::string GatewayFor(const std::string &address);

    void StartSmcroute();
    void StopSmcroute();
    // Joins the stream's multicast group; up to three attempts, restarting
    // the routing daemon after each refusal. Clears m_joinPending on success.
    void SendJoinMulticast();

    // ifconfig's text for the port, then ethtool's from "Speed" on.
    std::string GetIpStatus();

    // A join of the stream's group is due. Raised by "server=" and by a
    // measurement start, read by the command loop, cleared by a join.
    std::atomic<bool> m_joinPending;

private:
    bool m_smcrouteRunning;
};

// The port's interface name: "eth0", or its VLAN interface "eth0.<id>".
std::string portInterfaceName(bool vlanOn, const std::string &vlanId);
