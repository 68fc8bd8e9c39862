#include "system/network.h"
#include "system/tools.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Network, PrefixLengthOfMask)
{
    const struct {
        const char *mask;
        int bits;
    } cases[] = {
        {"255.255.255.0", 24},
        {"255.255.255.128", 25},
        {"255.255.0.0", 16},
        {"255.255.255.255", 32},
        {"0.0.0.0", 0},
        {"255.255.255.0;vlan_id=5", 24},   // the last part does not parse: 0
        {"255.255.255.128;vlan_id=5", 24}, // and so loses its bits
        {"255.255", 16},                   // missing parts count as 0
        {"255", 8},
        {"", 0},
        {"abc", 0},
        {"255..255.0", 16},
        {"255.255.255.255.255", 32}, // only four parts are read
        {"-1.0.0.0", 32},            // each value taken as 32 bits
        {"-1.-1.0.0", 24},           // more than 32 bits in all
        {" 255.255.255.0", 16},
        {"99999999999.0.0.0", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Network::HowManyBitsInMask(c.mask), c.bits) << "mask '" << c.mask << "'";
}

TEST(Network, GatewayIsTheAddressEndingIn254)
{
    const struct {
        const char *address;
        const char *gateway;
    } cases[] = {
        {"192.168.1.10", "192.168.1.254"},
        {"10.0.0.5", "10.0.0.254"},
        {"10.0.0.", "10.0.0.254"},
        {"1..2", "1..254"},
        {"abc", "254"},
        {"", "254"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Network::GatewayFor(c.address), c.gateway) << "address '" << c.address << "'";
}

TEST(Network, InterfaceNameFollowsTheVlan)
{
    EXPECT_EQ(portInterfaceName(false, "100"), "eth0");
    EXPECT_EQ(portInterfaceName(true, "100"), "eth0.100");
}

TEST(Tools, WordsSplitAtBlanksAndLineEnds)
{
    EXPECT_EQ(splitWords("ping -c 1 host\r\n"), (std::vector<std::string>{"ping", "-c", "1", "host"}));
    EXPECT_EQ(splitWords("  ping\t-c  2\nserver?\n"), (std::vector<std::string>{"ping", "-c", "2", "server?"}));
    EXPECT_EQ(splitWords("a;touch x"), (std::vector<std::string>{"a;touch", "x"}));
    EXPECT_TRUE(splitWords("\r\n").empty());
}

TEST(Tools, ArgumentsReachTheProgramUnchanged)
{
    ToolOutput output = runTool("printf", {"%s|", "two words", "$(touch nothing)", ";", "\"q\""});
    ASSERT_TRUE(output.started);
    EXPECT_EQ(output.standardOutput, "two words|$(touch nothing)|;|\"q\"|");
    EXPECT_FALSE(runTool("z540-no-such-tool", {}).started);
}

} // namespace
