#include "app/commandwalk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// A table with one row of every kind the walk knows; the ids are not used.
const CommandRow rows[] = {
    {"!0C_D_IX:", Guard::None, CommandId::GetServer, Argument::TwoChars, 9},
    {"START_DAB", Guard::DabStopped, CommandId::GetServer, Argument::None, 0},
    {"dab", Guard::DabStarted, CommandId::GetServer, Argument::Frame, 0},
    {"server?", Guard::None, CommandId::GetServer, Argument::None, 0},
    {"server=", Guard::None, CommandId::SetServer, Argument::Rest, 7},
    {"update", Guard::None, CommandId::SetServer, Argument::Rest, 7},
    {"d", Guard::None, CommandId::SetServer, Argument::Rest, 0},
};

using Dispatched = std::vector<std::pair<std::string, std::string>>;

Dispatched walk(const std::string &input, bool dabStarted = false)
{
    ReceiveBuffer buffer;
    std::memset(buffer.bytes, 0x5a, sizeof(buffer.bytes)); // the walk must not rely on the caller's zeros
    std::memcpy(buffer.bytes, input.data(), input.size());
    Dispatched dispatched;
    walkCommands(
        buffer, static_cast<int>(input.size()), rows, sizeof(rows) / sizeof(rows[0]),
        [&](Guard guard) { return guard == Guard::DabStarted ? dabStarted : !dabStarted; },
        [&](const CommandRow &row, std::string argument) {
            if (std::string(row.word) == "START_DAB")
                dabStarted = true;
            dispatched.emplace_back(row.word, std::move(argument));
        });
    return dispatched;
}

std::string bytes(const char *text, size_t length) { return std::string(text, length); }

struct WalkCase {
    const char *name;
    std::string input;
    bool dabStarted;
    Dispatched expected;
};

void PrintTo(const WalkCase &c, std::ostream *out) { *out << c.name; }

class WalkTest : public ::testing::TestWithParam<WalkCase> {};

TEST_P(WalkTest, DispatchesWhatTheFramingRulesSay)
{
    const WalkCase &c = GetParam();
    EXPECT_EQ(walk(c.input, c.dabStarted), c.expected);
}

const std::string frameTail(117 - 5, '\0');

INSTANTIATE_TEST_SUITE_P(
    Framing, WalkTest,
    ::testing::Values(
        WalkCase{"PrefixMatch", "server?xyz\n", false, {{"server?", ""}}},
        WalkCase{"ZeroSeparatedBothRun", bytes("server=A\0server?\n", 17), false, {{"server=", "A"}, {"server?", ""}}},
        WalkCase{"NewlineDoesNotSeparate", "server=A\nserver?\n", false, {{"server=", "A\nserver?\n"}}},
        WalkCase{"DoubleZeroSkipsNext", bytes("server=A\0\0server?\n", 18), false, {{"server=", "A"}}},
        WalkCase{"LeadingZeroSkipsFirst", bytes("\0server?\n", 9), false, {}},
        WalkCase{"EvenRunOfZerosBeforeACommandLetsItRun", bytes("\0\0server?\n", 10), false, {{"server?", ""}}},
        WalkCase{"OddRunOfZerosBeforeACommandHidesIt", bytes("\0\0\0server?\n", 11), false, {}},
        WalkCase{"ThreeZerosBetweenCommandsRunBoth", bytes("server?\0\0\0server?\n", 18), false,
                 {{"server?", ""}, {"server?", ""}}},
        WalkCase{"UnknownIsIgnored", bytes("bogus\0server?\n", 14), false, {{"server?", ""}}},
        WalkCase{"CaseSensitive", "Server?\n", false, {}},
        WalkCase{"RestShorterThanOffset", bytes("update\0server?\n", 15), false, {{"update", ""}, {"server?", ""}}},
        WalkCase{"TwoCharsCutAtEleven", bytes("!0C_D_IX:05xyz\0server?\n", 23), false,
                 {{"!0C_D_IX:", "05"}, {"server?", ""}}},
        WalkCase{"TwoCharsShortCommandLeavesNext", bytes("!0C_D_IX:5\0server?\n", 19), false,
                 {{"!0C_D_IX:", "5"}, {"server?", ""}}},
        WalkCase{"TwoCharsWithoutDigitsLeavesNext", bytes("!0C_D_IX:\0server?\n", 18), false,
                 {{"!0C_D_IX:", ""}, {"server?", ""}}},
        WalkCase{"TwoCharsCutExactlyAtItsZero", bytes("!0C_D_IX:05\0server?\n", 20), false,
                 {{"!0C_D_IX:", "05"}, {"server?", ""}}},
        WalkCase{"GuardFailsFallsThrough", "dab1\n", false, {{"d", "dab1\n"}}},
        WalkCase{"GuardOpenedByEarlierCommand", bytes("START_DAB\0dab1\n", 15), false,
                 {{"START_DAB", ""}, {"dab", "dab1\n" + frameTail}}},
        WalkCase{"GuardClosed", "START_DAB\n", true, {}},
        WalkCase{"FramePiecesAreCommandsToo", bytes("dab\x01\0server?\n", 13), true,
                 {{"dab", bytes("dab\x01\0server?\n", 13) + std::string(117 - 13, '\0')}, {"server?", ""}}},
        WalkCase{"EmptyRead", "", false, {}}),
    [](const ::testing::TestParamInfo<WalkCase> &info) { return info.param.name; });

TEST(Walk, FullWindowWithoutZeroEndsAtTheData)
{
    std::string window = "server?" + std::string(ReceiveBuffer::windowSize - 7, 'x');
    EXPECT_EQ(walk(window), (Dispatched{{"server?", ""}}));

    std::string rest = "server=" + std::string(ReceiveBuffer::windowSize - 7, 'y');
    Dispatched dispatched = walk(rest);
    ASSERT_EQ(dispatched.size(), 1u);
    EXPECT_EQ(dispatched[0].second, std::string(ReceiveBuffer::windowSize - 7, 'y'));
}

TEST(Walk, FrameAtTheWindowEndReadsZerosBeyondTheData)
{
    std::string window = std::string(ReceiveBuffer::windowSize - 4, 'x') + bytes("\0dab", 4);
    Dispatched dispatched = walk(window, true);
    ASSERT_EQ(dispatched.size(), 1u);
    EXPECT_EQ(dispatched[0].first, "dab");
    EXPECT_EQ(dispatched[0].second, "dab" + std::string(117 - 3, '\0'));
}

TEST(Walk, DaemonTableMatchesLongerWordsFirst)
{
    // "server?" and "server=" share their first six bytes; "command:" must
    // hand over the line with its newline, which ends it for the shell.
    ReceiveBuffer buffer;
    const std::string input = bytes("server?\0server=UDP 1.2.3.4 5\0command:ls\n", 41);
    std::memcpy(buffer.bytes, input.data(), input.size());
    std::vector<std::pair<CommandId, std::string>> dispatched;
    walkCommands(
        buffer, static_cast<int>(input.size()), dispatchTable, dispatchTableSize, [](Guard) { return true; },
        [&](const CommandRow &row, std::string argument) { dispatched.emplace_back(row.id, argument); });
    EXPECT_EQ(dispatched, (std::vector<std::pair<CommandId, std::string>>{
                              {CommandId::GetServer, ""},
                              {CommandId::SetServer, "UDP 1.2.3.4 5"},
                              {CommandId::ConsoleCommand, "ls\n"}}));
}

TEST(Walk, DaemonTableDispatchesT2miFrame)
{
    ReceiveBuffer buffer;
    const std::string input = bytes("sendts\0t2miframe?\0ipstatus?\n", 28);
    std::memcpy(buffer.bytes, input.data(), input.size());
    std::vector<CommandId> dispatched;
    walkCommands(
        buffer, static_cast<int>(input.size()), dispatchTable, dispatchTableSize, [](Guard) { return true; },
        [&](const CommandRow &row, std::string) { dispatched.push_back(row.id); });
    EXPECT_EQ(dispatched, (std::vector<CommandId>{CommandId::SendTs, CommandId::GetT2miFrame, CommandId::IpStatus}));
}

} // namespace
