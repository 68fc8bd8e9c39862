// The link notifications the command loop reads: which datagrams of the
// kernel say that the monitored interface went down.

#include "system/linknotifications.h"

#include <gtest/gtest.h>

#include <cstring>
#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <string>
#include <vector>

namespace {

// One link message as the kernel sends it: header, ifinfomsg, and the
// interface's name as IFLA_IFNAME (none when `name` is null).
std::vector<char> linkMessage(uint16_t type, unsigned int flags, const char *name)
{
    const size_t nameLength = name ? std::strlen(name) + 1 : 0;
    const size_t attributeLength = name ? RTA_LENGTH(nameLength) : 0;
    const size_t length = NLMSG_LENGTH(sizeof(ifinfomsg)) + RTA_ALIGN(attributeLength);
    std::vector<char> bytes(NLMSG_ALIGN(length), 0);
    auto *header = reinterpret_cast<nlmsghdr *>(bytes.data());
    header->nlmsg_len = static_cast<uint32_t>(length);
    header->nlmsg_type = type;
    auto *info = static_cast<ifinfomsg *>(NLMSG_DATA(header));
    info->ifi_flags = flags;
    if (name) {
        auto *attribute = IFLA_RTA(info);
        attribute->rta_type = IFLA_IFNAME;
        attribute->rta_len = static_cast<unsigned short>(attributeLength);
        std::memcpy(RTA_DATA(attribute), name, nameLength);
    }
    return bytes;
}

std::vector<char> joined(std::vector<std::vector<char>> messages)
{
    std::vector<char> datagram;
    for (const auto &message : messages)
        datagram.insert(datagram.end(), message.begin(), message.end());
    return datagram;
}

constexpr unsigned int upRunning = IFF_UP | IFF_RUNNING | IFF_LOWER_UP;

TEST(LinkMessages, OnlyTheMonitoredInterfaceWithoutCarrierOrRemovedCounts)
{
    const struct {
        const char *name;
        std::vector<char> datagram;
        bool down;
    } cases[] = {
        {"up and running", linkMessage(RTM_NEWLINK, upRunning, "eth0"), false},
        {"cable out", linkMessage(RTM_NEWLINK, IFF_UP, "eth0"), true},
        {"taken down", linkMessage(RTM_NEWLINK, 0, "eth0"), true},
        {"removed", linkMessage(RTM_DELLINK, upRunning, "eth0"), true},
        {"another interface", linkMessage(RTM_NEWLINK, IFF_UP, "eth0.100"), false},
        {"a name that only begins alike", linkMessage(RTM_NEWLINK, IFF_UP, "eth00"), false},
        {"no name", linkMessage(RTM_NEWLINK, IFF_UP, nullptr), false},
        {"not a link message", linkMessage(RTM_NEWADDR, IFF_UP, "eth0"), false},
        {"down among others",
         joined({linkMessage(RTM_NEWLINK, upRunning, "lo"), linkMessage(RTM_NEWLINK, IFF_UP, "eth0"),
                 linkMessage(RTM_NEWLINK, upRunning, "eth0")}),
         true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(linkMessagesShowDown(c.datagram.data(), c.datagram.size(), "eth0"), c.down) << c.name;
}

TEST(LinkMessages, CutShortOrLyingLengthsAreNotReadBeyond)
{
    const std::vector<char> down = linkMessage(RTM_NEWLINK, IFF_UP, "eth0");
    // Every prefix of the message: nothing past the end is read, and only
    // the whole message counts (sanitizer builds check the reads).
    for (size_t length = 0; length < down.size(); ++length) {
        std::vector<char> cut(down.begin(), down.begin() + static_cast<long>(length));
        EXPECT_FALSE(linkMessagesShowDown(cut.data(), cut.size(), "eth0")) << length << " bytes";
    }
    // A header claiming more than the datagram holds.
    std::vector<char> lying = down;
    reinterpret_cast<nlmsghdr *>(lying.data())->nlmsg_len = static_cast<uint32_t>(lying.size() + 64);
    EXPECT_FALSE(linkMessagesShowDown(lying.data(), lying.size(), "eth0"));
    // A name attribute claiming more than its message holds.
    std::vector<char> longName = down;
    auto *info = static_cast<ifinfomsg *>(NLMSG_DATA(reinterpret_cast<nlmsghdr *>(longName.data())));
    IFLA_RTA(info)->rta_len = 200;
    EXPECT_FALSE(linkMessagesShowDown(longName.data(), longName.size(), "eth0"));
}

} // namespace
