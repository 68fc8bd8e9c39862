// Any bytes of one read window go through the daemon's own dispatch table
// and into the argument parsers behind its rows: "server=", "interface="
// (with its ethtool and VLAN parts), "ping", "play=" and the EBS service
// arguments. Whatever arrives, the settings record keeps texts without
// line ends, and every tool the handlers would run gets arguments without
// line ends (and, from a split command line, without blanks), with a
// prefix length of 0 to 32 for a static address.
//
// Tools are not run: the build wraps runTool (-Wl,--wrap) so that each
// call lands in checkToolCall below, which answers "started, no output".

#include "app/commandwalk.h"
#include "app/globals.h"
#include "commands/uart_command.h"
#include "measure/ethernetmeasurement.h"
#include "settings/mydata.h"
#include "system/tools.h"

#include <QtGlobal>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace {

bool hasLineEnd(const std::string &text)
{
    return text.find_first_of("\r\n") != std::string::npos;
}

void checkToolCall(const std::string &program, const std::vector<std::string> &arguments)
{
    if (program != "nmcli" && program != "ethtool" && program != "ping")
        abort();
    for (const std::string &argument : arguments)
        if (hasLineEnd(argument))
            abort();
    // Words split from a command line never hold a blank.
    if (program != "nmcli")
        for (const std::string &argument : arguments)
            if (argument.empty() || argument.find_first_of(" \t") != std::string::npos)
                abort();
    // A static address: the word after the last "ip4" that has one is the
    // address with its prefix length (a VLAN id from outside may itself
    // read "ip4", also as the last word of a DHCP call).
    if (program != "nmcli" || arguments.size() < 2)
        return;
    for (size_t i = arguments.size() - 1; i-- > 0;) {
        if (arguments[i] != "ip4")
            continue;
        const std::string &address = arguments[i + 1];
        const size_t slash = address.rfind('/');
        if (slash == std::string::npos)
            abort();
        int32_t prefix = -1;
        if (!readLeadingInt(address.substr(slash + 1), &prefix) || prefix < 0 || prefix > 32)
            abort();
        return;
    }
}

void checkSettings()
{
    for (const std::string *text : {&data.streamAddress, &data.streamPort, &data.staticIp, &data.staticNetmask,
                                    &data.vlanId})
        if (hasLineEnd(*text))
            abort();
    if (data.streamProtocol < UDP || data.streamProtocol > RTP_T2MI)
        abort();
    // A VLAN in use has a number of the VLAN range, written plainly: the
    // interface name and nmcli's id are made of it.
    if (data.vlanOn) {
        const std::string &id = data.vlanId;
        if (id.empty() || id.size() > 4 || id.find_first_not_of("0123456789") != std::string::npos || id[0] == '0' ||
            std::stoi(id) > 4094)
            abort();
    }
}

void runParser(const CommandRow &row, const std::string &argument)
{
    if (row.argument == Argument::TwoChars && argument.size() > 2)
        abort();
    switch (row.id) {
    case CommandId::SetServer:
        Uart_SetServer(argument);
        break;
    case CommandId::SetInterface:
        Uart_SetInterface(argument);
        break;
    case CommandId::Ping:
        Uart_Ping(argument);
        break;
    case CommandId::Play: {
        // The handler goes on to build a pipeline; its parser is this.
        int32_t programNumber = 0;
        readLeadingInt(argument, &programNumber);
        break;
    }
    case CommandId::PlayEbs:
        if (leadingHex(argument) < 0)
            abort();
        break;
    case CommandId::ServiceNameEbs:
        Uart_ServiceNameEBS(argument);
        break;
    // The "update" size and the DAB frames get their case here once their
    // parsers are in the table.
    default:
        // Rows without an argument, and "command:", whose argument is a
        // shell command line by design.
        break;
    }
    checkSettings();
}

} // namespace

namespace {

std::atomic<long> toolCalls{0};

#ifdef Z540_FUZZ_REPLAY
// As a test: the wrap must have taken the handlers' tool calls, or the
// inputs reached the real tools (and the checks above saw nothing).
struct WrapTaken {
    ~WrapTaken()
    {
        if (toolCalls == 0) {
            std::fprintf(stderr, "no tool call reached the wrapped runTool\n");
            std::_Exit(1);
        }
    }
} wrapTaken;
#endif

} // namespace

// What the linker puts in place of runTool (its mangled name, wrapped:
// the name here and in tests/fuzz.cmake is that of this signature, and the
// build stops when runTool's signature is another).
ToolOutput wrappedRunTool(const std::string &program, const std::vector<std::string> &arguments, int timeLimitMs,
                          ToolEnd end) __asm__(
    "__wrap__Z7runToolRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERKSt6vectorIS4_SaIS4_EEi7ToolEnd");
static_assert(std::is_same_v<decltype(&runTool), decltype(&wrappedRunTool)>,
              "runTool's signature changed: update the wrapped name here and in tests/fuzz.cmake");

ToolOutput wrappedRunTool(const std::string &program, const std::vector<std::string> &arguments, int, ToolEnd)
{
    ++toolCalls;
    checkToolCall(program, arguments);
    ToolOutput output;
    output.started = true;
    return output;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    // The handlers stop the measurement before the stream changes.
    static ETHERNETMeasurement measurement(nullptr);
    ethMes = &measurement;
    // Each handler names itself on the debug stream; millions of runs
    // would spend their time writing that.
    static const QtMessageHandler quiet =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    (void)quiet;

    if (size > ReceiveBuffer::windowSize)
        size = ReceiveBuffer::windowSize;
    ReceiveBuffer buffer;
    std::memset(buffer.bytes, 0, sizeof(buffer.bytes));
    std::memcpy(buffer.bytes, bytes, size);
    walkCommands(
        buffer, static_cast<int>(size), dispatchTable, dispatchTableSize, [](Guard guard) { return guard == Guard::None; },
        [](const CommandRow &row, std::string argument) { runParser(row, argument); });
    return 0;
}
