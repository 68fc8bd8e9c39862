// docs/protocol.md, the controller author's reference, against the daemon:
// its command table has a row for every word of the dispatch table and no
// other, and every exchange it shows is replayed on a board and must come
// back as shown. The exchanges are read from the document when the test
// runs:
//
//   ```exchange            a fresh virtual board, nothing flowing into it
//   ```exchange sim        the simulated board of scripts/sim, streams flowing
//   ```exchange dab        a fresh virtual board with the DAB application's
//                          stand-in, which answers each frame with its bytes
//                          in reverse order, each inverted
//   COMMAND → REPLY        one write of COMMAND, then REPLY byte for byte
//   COMMAND → REPLY…       the reply begins with REPLY
//   COMMAND → HEAD…TAIL    the reply begins with HEAD and ends with TAIL
//   COMMAND → (none)       nothing comes back
//   COMMAND → (T2-MI packet) one whole T2-MI packet: as long as its header
//                          says, its CRC-32/MPEG-2 in its last four bytes
//   (start) → GREETING     what the daemon sends when it starts
//   ```
//
// The exchanges of the virtual board are replayed twice: by the test's own
// reads of the line and through the controller library's line (z540ctl),
// which the simulated board's replay uses too.
//
// Both sides are written with the escapes \n \r \0 \\ and \xHH. On the
// simulated board the tables and the decoder come with the stream, so a
// reply that does not match yet is asked for again, for a bounded time.

#include "app/commandwalk.h"
#include "client/serialline.h"
#include "dabstandin.h"
#include "relayedline.h"
#include "simboard.h"
#include "virtualboard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const std::string arrow = " \u2192 ";
const std::string ellipsis = "\u2026";
const std::string noReply = "(none)";
const std::string t2miPacketReply = "(T2-MI packet)";
const std::string startLine = "(start)";

// How long a reply may take to begin (a board on a loaded machine, a
// ping, a package check), how long the line stays quiet after its end,
// and how long a command without a reply is listened to.
constexpr int firstByteMs = 10000;
constexpr int quietMs = 300;
constexpr int silenceMs = 600;
// How long the simulated board may take to show what the stream brings.
constexpr int streamSettleMs = 30000;
constexpr int simRetryFirstByteMs = 2000;

// Where in the document, for messages.
std::string docLine(int line)
{
    return "docs/protocol.md:" + std::to_string(line);
}

bool endsWith(const std::string &text, const std::string &end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string readDocument()
{
    const std::string text = readFile(Z540_PROTOCOL_DOC);
    if (text.empty())
        throw std::runtime_error("cannot read " Z540_PROTOCOL_DOC);
    return text;
}

std::string trimmed(const std::string &text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The bytes an example side stands for; throws on an escape it does not know.
std::string unescape(const std::string &text)
{
    std::string bytes;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            bytes += text[i];
            continue;
        }
        if (++i == text.size())
            throw std::runtime_error("a \\ ends '" + text + "'");
        switch (text[i]) {
        case 'n':
            bytes += '\n';
            break;
        case 'r':
            bytes += '\r';
            break;
        case '0':
            bytes += '\0';
            break;
        case '\\':
            bytes += '\\';
            break;
        case 'x': {
            const int high = i + 1 < text.size() ? hexDigit(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? hexDigit(text[i + 2]) : -1;
            if (high < 0 || low < 0)
                throw std::runtime_error("\\x needs two hex digits in '" + text + "'");
            bytes += static_cast<char>(high * 16 + low);
            i += 2;
            break;
        }
        default:
            throw std::runtime_error(std::string("unknown escape \\") + text[i] + " in '" + text + "'");
        }
    }
    return bytes;
}

// Bytes as the document writes them, for messages.
std::string escaped(const std::string &bytes)
{
    std::string text;
    for (unsigned char c : bytes) {
        if (c == '\n')
            text += "\\n";
        else if (c == '\r')
            text += "\\r";
        else if (c == '\\')
            text += "\\\\";
        else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            text += hex;
        } else
            text += static_cast<char>(c);
    }
    return text;
}

// CRC-32/MPEG-2: polynomial 0x04C11DB7, initial value 0xFFFFFFFF, most
// significant bit first, no final XOR; written out here from its
// definition, as a controller would.
uint32_t crc32Mpeg2(const std::string &bytes)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : bytes) {
        crc ^= uint32_t(byte) << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

// One T2-MI packet as the document describes it: a 6-byte header whose
// bytes 4 and 5 are the payload's length in bits (most significant byte
// first), the payload in whole bytes, then the CRC-32/MPEG-2 of header
// and payload, most significant byte first.
bool isT2miPacket(const std::string &bytes)
{
    const size_t headerSize = 6;
    const size_t crcSize = 4;
    if (bytes.size() < headerSize + crcSize)
        return false;
    const size_t payloadBits = size_t(uint8_t(bytes[4])) << 8 | uint8_t(bytes[5]);
    if (bytes.size() != headerSize + (payloadBits + 7) / 8 + crcSize)
        return false;
    const uint32_t crc = crc32Mpeg2(bytes.substr(0, bytes.size() - crcSize));
    for (size_t i = 0; i < crcSize; ++i)
        if (uint8_t(bytes[bytes.size() - crcSize + i]) != uint8_t(crc >> (24 - 8 * i)))
            return false;
    return true;
}

struct Exchange {
    int line = 0; // in the document
    std::string text;
    bool start = false; // the command is the daemon's start
    std::string command;
    bool silent = false;
    bool t2miPacket = false; // the reply is one T2-MI packet, whatever it carries
    bool prefix = false;     // the reply only begins with `reply` and ends with `tail`
    std::string reply;
    std::string tail;

    bool matches(const std::string &got) const
    {
        if (silent)
            return got.empty();
        if (t2miPacket)
            return isT2miPacket(got);
        if (!prefix)
            return got == reply;
        return !got.empty() && got.size() >= reply.size() + tail.size() && got.compare(0, reply.size(), reply) == 0 &&
               endsWith(got, tail);
    }
    std::string describe() const { return docLine(line) + ": " + text; }
};

struct ExchangeBlock {
    int line = 0;
    bool onSim = false;
    bool withDab = false; // the virtual board has the DAB application's stand-in
    std::vector<Exchange> exchanges;
};

Exchange parseExchange(const std::string &text, int line)
{
    Exchange exchange;
    exchange.line = line;
    exchange.text = text;
    const size_t at = text.find(arrow);
    if (at == std::string::npos)
        throw std::runtime_error(docLine(line) + ": no \"" + arrow + "\" in '" + text + "'");
    const std::string command = text.substr(0, at);
    std::string reply = trimmed(text.substr(at + arrow.size()));
    exchange.start = command == startLine;
    if (!exchange.start)
        exchange.command = unescape(command);
    if (exchange.command.empty() && !exchange.start)
        throw std::runtime_error(exchange.describe() + ": no command");
    if (reply == noReply) {
        exchange.silent = true;
        return exchange;
    }
    if (reply == t2miPacketReply) {
        exchange.t2miPacket = true;
        return exchange;
    }
    const size_t cut = reply.find(ellipsis);
    if (cut != std::string::npos) {
        exchange.prefix = true;
        exchange.tail = unescape(reply.substr(cut + ellipsis.size()));
        reply.erase(cut);
    }
    exchange.reply = unescape(reply);
    if (exchange.reply.empty() && exchange.tail.empty())
        throw std::runtime_error(exchange.describe() + ": no reply; write " + noReply + " for none");
    return exchange;
}

std::vector<ExchangeBlock> exchangeBlocks(const std::string &document)
{
    std::vector<ExchangeBlock> blocks;
    const std::vector<std::string> lines = linesOf(document);
    ExchangeBlock *open = nullptr;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string line = trimmed(lines[i]);
        const int number = static_cast<int>(i + 1);
        if (!open) {
            if (line.rfind("```exchange", 0) != 0)
                continue;
            const std::string kind = trimmed(line.substr(std::strlen("```exchange")));
            if (kind != "" && kind != "sim" && kind != "dab")
                throw std::runtime_error(docLine(number) + ": unknown exchange block '" + line + "'");
            blocks.emplace_back();
            open = &blocks.back();
            open->line = number;
            open->onSim = kind == "sim";
            open->withDab = kind == "dab";
            continue;
        }
        if (line == "```") {
            if (open->exchanges.empty())
                throw std::runtime_error(docLine(open->line) + ": an empty exchange block");
            open = nullptr;
            continue;
        }
        if (line.empty())
            continue;
        open->exchanges.push_back(parseExchange(line, number));
        if (open->exchanges.back().start && open->exchanges.size() != 1)
            throw std::runtime_error(open->exchanges.back().describe() + ": " + startLine + " comes first");
    }
    if (open)
        throw std::runtime_error(docLine(open->line) + ": an exchange block not closed");
    return blocks;
}

// The words of the first column of the command table: the rows, in
// backticks, of the table under the heading "## Commands".
std::vector<std::string> commandTableWords(const std::string &document)
{
    std::vector<std::string> words;
    bool inSection = false;
    for (const std::string &raw : linesOf(document)) {
        const std::string line = trimmed(raw);
        if (line.rfind("## ", 0) == 0) {
            inSection = line == "## Commands";
            continue;
        }
        if (!inSection || line.rfind("| `", 0) != 0)
            continue;
        const size_t close = line.find("` |", 3);
        if (close == std::string::npos)
            throw std::runtime_error("a command row whose first cell is not one `word`: " + line);
        words.push_back(line.substr(3, close - 3));
    }
    return words;
}

// The line as the controller library opens and reads it.
std::unique_ptr<z540ctl::SerialLine> libraryLine(const std::string &device)
{
    auto line = std::make_unique<z540ctl::SerialLine>();
    std::string error;
    if (!line->open(device, &error))
        throw std::runtime_error(error);
    return line;
}

// Writes one exchange's command through the library and reads what comes:
// up to `firstMs` for it to begin, then until quiet (10 s at most).
std::string libraryExchange(z540ctl::SerialLine &line, const std::string &command, int firstMs)
{
    if (!line.write(command))
        throw std::runtime_error("the line did not take " + escaped(command));
    return line.read(firstMs, quietMs, 10000);
}

// On a fresh board, by the test's own reads of the line, or through the
// controller library on a line relayed to the board's.
void runOnVirtualBoard(const ExchangeBlock &block, bool throughLibrary)
{
    VirtualBoard board;
    if (!board.hasNetwork())
        GTEST_SKIP() << VirtualBoard::noNetworkReason();
    if (block.withDab)
        installDabStandin(board, "listen_after_ms 0\n");
    const std::string greeting = board.start();
    std::unique_ptr<RelayedLine> relay;
    std::unique_ptr<z540ctl::SerialLine> line;
    if (throughLibrary) {
        relay = std::make_unique<RelayedLine>(board.commandMasterFd());
        line = libraryLine(relay->device());
    }
    for (const Exchange &exchange : block.exchanges) {
        SCOPED_TRACE(exchange.describe());
        std::string got;
        if (exchange.start)
            got = greeting;
        else if (line)
            got = libraryExchange(*line, exchange.command, exchange.silent ? silenceMs : firstByteMs);
        else if (exchange.silent)
            got = board.silence(exchange.command, silenceMs);
        else
            got = board.ask(exchange.command, quietMs, firstByteMs);
        EXPECT_TRUE(exchange.matches(got)) << "the daemon answered \"" << escaped(got) << "\"";
    }
}

bool needsT2miCapture(const ExchangeBlock &block)
{
    for (const Exchange &exchange : block.exchanges)
        if (exchange.t2miPacket)
            return true;
    return false;
}

void runOnSimulatedBoard(const ExchangeBlock &block)
{
    SimBoard sim(Z540_FIXTURES_DIR);
    const bool carriesT2mi = std::any_of(sim.senders().begin(), sim.senders().end(), [](const SimBoard::Sender &s) {
        return s.what.find("T2-MI") != std::string::npos;
    });
    if (needsT2miCapture(block) && !carriesT2mi) {
        std::printf("the block at %s is passed over: no T2-MI capture in %s\n", docLine(block.line).c_str(),
                    Z540_FIXTURES_DIR);
        return;
    }
    const std::unique_ptr<z540ctl::SerialLine> line = libraryLine(sim.commandDevice());
    for (const Exchange &exchange : block.exchanges) {
        SCOPED_TRACE(exchange.describe());
        std::string got;
        if (exchange.start) {
            got = sim.greeting();
        } else if (exchange.silent) {
            got = libraryExchange(*line, exchange.command, silenceMs);
        } else {
            // Asked again until the stream has brought what the reply shows.
            const long long deadline = monotonicMs() + streamSettleMs;
            do {
                got = libraryExchange(*line, exchange.command, simRetryFirstByteMs);
            } while (!exchange.matches(got) && monotonicMs() < deadline);
            // A late answer to an earlier try is not the next line's.
            line->read(quietMs, quietMs, 10000);
        }
        EXPECT_TRUE(exchange.matches(got)) << "the daemon answered \"" << escaped(got) << "\"";
    }
}

void runBlocks(bool onSim, bool throughLibrary = false)
{
    const std::vector<ExchangeBlock> blocks = exchangeBlocks(readDocument());
    size_t run = 0;
    for (const ExchangeBlock &block : blocks) {
        if (block.onSim != onSim)
            continue;
        SCOPED_TRACE("the exchange block at " + docLine(block.line));
        if (onSim)
            runOnSimulatedBoard(block);
        else
            runOnVirtualBoard(block, throughLibrary);
        if (::testing::Test::IsSkipped())
            return;
        ++run;
    }
    EXPECT_GT(run, 0u) << "the document shows no exchange of this kind";
}

TEST(ProtocolDoc, TheCommandTableHasARowForEveryDispatchedWordAndNoOther)
{
    const std::vector<std::string> rows = commandTableWords(readDocument());
    const std::set<std::string> documented(rows.begin(), rows.end());
    EXPECT_EQ(documented.size(), rows.size()) << "a command has two rows";
    std::set<std::string> dispatched;
    for (size_t i = 0; i < dispatchTableSize; ++i)
        dispatched.insert(dispatchTable[i].word);
    for (const std::string &word : dispatched)
        EXPECT_EQ(documented.count(word), 1u) << "\"" << word << "\" has no row in the command table";
    for (const std::string &word : documented)
        EXPECT_EQ(dispatched.count(word), 1u) << "\"" << word << "\" has a row but the daemon has no such command";
}

TEST(ProtocolDoc, ExchangesOnAVirtualBoardComeBackAsShown)
{
    runBlocks(false);
}

TEST(ProtocolDoc, ExchangesOnAVirtualBoardComeBackAsShownThroughTheControllerLibrary)
{
    runBlocks(false, true);
}

TEST(ProtocolDoc, ExchangesOnTheSimulatedBoardComeBackAsShown)
{
    if (geteuid() != 0)
        GTEST_SKIP() << VirtualBoard::noNetworkReason();
    if (!FfmpegStreams::unavailableReason().empty())
        GTEST_SKIP() << FfmpegStreams::unavailableReason();
    runBlocks(true);
}

// The reading of the document itself: a block it cannot read fails the
// test instead of being passed over.
TEST(ProtocolDoc, ExchangeBlocksAreReadAsWritten)
{
    std::vector<ExchangeBlock> blocks =
        exchangeBlocks("text\n```exchange\n(start) → HELLO !\\r\\n\na\\0b\\x7f\\n → (none)\nc\\n → x\\\\y…\n```\n"
                       "```exchange dab\ng → h\n```\n"
                       "```exchange sim\nd → e\ne → \\x01…\\n\\0\nf → …z\nt → (T2-MI packet)\n```\n");
    ASSERT_EQ(blocks.size(), 3u);
    ASSERT_EQ(blocks[0].exchanges.size(), 3u);
    EXPECT_FALSE(blocks[0].onSim);
    EXPECT_FALSE(blocks[0].withDab);
    EXPECT_TRUE(blocks[1].withDab);
    EXPECT_FALSE(blocks[1].onSim);
    blocks.erase(blocks.begin() + 1);
    EXPECT_TRUE(blocks[1].onSim);
    EXPECT_TRUE(blocks[0].exchanges[0].start);
    EXPECT_EQ(blocks[0].exchanges[0].reply, "HELLO !\r\n");
    EXPECT_EQ(blocks[0].exchanges[1].command, std::string("a\0b\x7f\n", 5));
    EXPECT_TRUE(blocks[0].exchanges[1].silent);
    EXPECT_TRUE(blocks[0].exchanges[2].prefix);
    EXPECT_EQ(blocks[0].exchanges[2].reply, "x\\y");
    EXPECT_TRUE(blocks[0].exchanges[2].matches("x\\yz"));
    EXPECT_FALSE(blocks[0].exchanges[2].matches("x\\"));
    EXPECT_EQ(blocks[1].exchanges[0].line, 11);

    ASSERT_EQ(blocks[1].exchanges.size(), 4u);
    const Exchange &headTail = blocks[1].exchanges[1];
    EXPECT_EQ(headTail.reply, "\x01");
    EXPECT_EQ(headTail.tail, std::string("\n\0", 2));
    EXPECT_TRUE(headTail.matches(std::string("\x01\n\0", 3)));
    EXPECT_TRUE(headTail.matches(std::string("\x01 anything \n\0", 13)));
    EXPECT_FALSE(headTail.matches(std::string("\x01\n", 2)));
    EXPECT_FALSE(headTail.matches(std::string("\x01\n\0 ", 4)));
    EXPECT_TRUE(blocks[1].exchanges[2].matches("xyz"));
    EXPECT_FALSE(blocks[1].exchanges[2].matches("zy"));

    // A T2-MI packet: header, 2 bytes of payload (12 bits announced), CRC.
    const Exchange &t2mi = blocks[1].exchanges[3];
    ASSERT_TRUE(t2mi.t2miPacket);
    std::string packet("\x00\x07\x10\x00\x00\x0c\xab\xcd", 8);
    const uint32_t crc = crc32Mpeg2(packet);
    for (int shift = 24; shift >= 0; shift -= 8)
        packet += static_cast<char>(crc >> shift);
    EXPECT_EQ(crc32Mpeg2("123456789"), 0x0376E6E7u);
    EXPECT_TRUE(t2mi.matches(packet));
    std::string damaged = packet;
    damaged[6] ^= 1;
    EXPECT_FALSE(t2mi.matches(damaged));
    EXPECT_FALSE(t2mi.matches(packet + "x")) << "longer than its header says";
    EXPECT_FALSE(t2mi.matches(packet.substr(0, 9)));
    std::string swapped = packet;
    std::reverse(swapped.end() - 4, swapped.end());
    EXPECT_FALSE(t2mi.matches(swapped)) << "the CRC's most significant byte comes first";

    for (const char *broken : {"```exchange\nno arrow here\n```\n", "```exchange\na → \\q\n```\n",
                               "```exchange\na → \\x4\n```\n", "```exchange\na → \n```\n",
                               "```exchange\n```\n", "```exchange\na → b\n", "```exchange board\na → b\n```\n",
                               "```exchange\na → b\n(start) → c\n```\n"})
        EXPECT_THROW(exchangeBlocks(broken), std::runtime_error) << broken;
}

} // namespace
