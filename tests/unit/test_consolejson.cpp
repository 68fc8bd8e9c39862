// The console's JSON lines: strings escaped so that any parser takes
// them, bytes as hex, and the fields of the daemon's replies as values.

#include "tools/json.h"
#include "tools/replyfields.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

TEST(ConsoleJson, StringsEscaped)
{
    using namespace std::string_literals;
    const struct {
        std::string text;
        const char *json;
    } cases[] = {
        {"plain", "\"plain\""},
        {"a \"quote\" and a \\", "\"a \\\"quote\\\" and a \\\\\""},
        {"line\r\nend\ttab", "\"line\\r\\nend\\ttab\""},
        {"\x01 and \x7f and a zero \0 byte"s, "\"\\u0001 and \\u007f and a zero \\u0000 byte\""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xba", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xba\""},
        // Bytes that are not UTF-8: a stray continuation, a lead cut
        // short, an overlong form, a surrogate.
        {"\x80x\xc3", "\"\\ufffdx\\ufffd\""},
        {"\xc0\xaf", "\"\\ufffd\\ufffd\""},
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(jsonString(c.text), c.json) << c.text;
    EXPECT_EQ(hexOf("ver\n\xff\0"s), "7665720aff00");
}

TEST(ConsoleJson, ObjectsOnOneLine)
{
    JsonObject inner;
    inner.add("n", -5);
    const std::string text = JsonObject()
                                 .add("text", "a\nb")
                                 .add("count", 3LL)
                                 .add("mean", 1000.5)
                                 .add("ok", false)
                                 .add("values", std::vector<long long>{1, -2})
                                 .add("words", std::vector<std::string>{"x\"", "y"})
                                 .add("inner", inner)
                                 .add("empty", JsonObject())
                                 .text();
    EXPECT_EQ(text, "{\"text\":\"a\\nb\",\"count\":3,\"mean\":1000.5,\"ok\":false,\"values\":[1,-2],"
                    "\"words\":[\"x\\\"\",\"y\"],\"inner\":{\"n\":-5},\"empty\":{}}");
}

std::string le32(int32_t value)
{
    std::string bytes;
    for (int shift = 0; shift < 32; shift += 8)
        bytes += char((uint32_t(value) >> shift) & 0xff);
    return bytes;
}

TEST(ConsoleJson, ReplyFieldsAsValues)
{
    const std::string measurement = le32(1) + le32(1234567) + le32(3) + le32(0) + le32(188) + le32(7) + le32(10);
    const struct {
        const char *command;
        std::string reply;
        const char *fields;
    } cases[] = {
        {"getethernetmes?", measurement,
         "{\"receiving\":1,\"bitRate\":1234567,\"delayFactorMs\":3,\"continuityErrors\":0,\"tsPacketSize\":188,"
         "\"tsPacketsPerDatagram\":7,\"constant\":10}"},
        {"getiat?", "1000;1002;998;",
         "{\"count\":3,\"min\":998,\"median\":1000,\"p99\":1002,\"max\":1002,\"mean\":1000,\"values\":[1000,1002,998]}"},
        {"version?", "SV: mx8 1.4 FPGA: 5/3/2021 14:7:9 done=OK\n",
         "{\"software\":\"mx8 1.4\",\"fpga\":\"5/3/2021 14:7:9 done=OK\"}"},
        {"server?", "UDP 239.0.0.1 1234\n", "{\"protocol\":\"UDP\",\"address\":\"239.0.0.1\",\"port\":1234}"},
        {"interface?", "10.254.40.10 255.255.255.0\n", "{\"address\":\"10.254.40.10\",\"netmask\":\"255.255.255.0\"}"},
        {"PVR_reclist", "reclist file:4096 Bytes", "{\"size\":4096}"},
        {"getiat?", "not connected\n", "{\"notConnected\":true}"},
        // Damaged or not this command's: no fields.
        {"getethernetmes?", measurement.substr(0, 27), "{}"},
        {"version?", "garbage\n", "{}"},
        {"ping -c 1 10.0.0.1", "1 packets transmitted\n", "{}"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(replyFields(c.command, c.reply).text(), c.fields) << c.command;
}

} // namespace
