#pragma once

#include <QString>

#include <string>
#include <vector>

struct MyData;

// Small operations on the host. One instance, `systconf`.
class system_config {
public:
    // The port's queries and link test follow the VLAN of `settings`,
    // which outlives the object.
    explicit system_config(const MyData &settings) : m_settings(settings) {}
    ~system_config();
    system_config(const system_config &) = delete;
    system_config &operator=(const system_config &) = delete;

    // The two mixer controls of the sound card.
    void SetAlsaVolume();
    // Recreates the port's connection with the record's static address.
    void SetupInterfaceIP(MyData *settings);
    // Recreates the port's connection for DHCP.
    void SetDHCPOn(MyData *settings);

    // The port's address and netmask as dotted text followed by "\n"
    // ("0.0.0.0\n" when the kernel gives none).
    void GetIpAddress(std::string *out);
    void GetIpNetmask(std::string *out);
    // The port (or its VLAN interface) is up and has a carrier.
    bool ethernetConneted();

    // Writes `length` bytes to the debug serial port: opened, written once
    // and closed again on every call; what cannot be written is lost.
    static void special_debug(char *bytes, int length);

    // Runs ping with the words after the first of `commandLine`, without a
    // shell, and returns what it printed on its standard output. A ping
    // that would run until stopped is ended after 30 s (see pingTimeLimitMs).
    std::string Ping(std::string commandLine);

    // Applies a staged boot update, when its directory is there: copies it
    // over the root, syncs, removes it, syncs and asks for the reboot. True
    // when it asked: the reboot's stop of the daemon is then on its way. A
    // copy that did not end by itself with status 0 leaves the update
    // staged (the debug port says so) and gives false: the board starts.
    bool UpdateBootPartition();
    // Configures the FPGA unless its done pin says it is already; true when
    // it is configured at the end.
    bool programFpga();
    // Removes the FPGA's PCIe device and the root port, then rescans the bus.
    void pcieRescan();
    // The bitfile's build date and time with the done state, or why there
    // is none.
    QString GetFpgaVersion();

private:
    const MyData &m_settings;
    // The FPGA was found or left configured by programFpga.
    bool m_fpgaProgrammed = false;
    // The socket the link test asks the kernel through, opened on first use.
    int m_linkSocket = -1;
};

// Interface flags (SIOCGIFFLAGS, or a link notification's) of a link that
// is up and has a carrier.
bool linkUpAndRunning(unsigned int flags);

// The bound on a ping: 30 s for one that would run until stopped; one
// with its own count (-c) or deadline (-w) ends by itself and only gets a
// far safety bound.
constexpr int pingTimeLimitMsWithoutEnd = 30000;
constexpr int pingOwnEndTimeLimitMs = 600000;
bool pingEndsByItself(const std::vector<std::string> &arguments);
int pingTimeLimitMs(const std::vector<std::string> &arguments);
