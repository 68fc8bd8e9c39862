#include "identity.h"

#include "replies.h"

#include "commands/processobjects.h"
#include "settings/mydata.h"
#include "system/system_config.h"
#include "system/tools.h"

#include <QCoreApplication>
#include <QDebug>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

using commands::reply;

namespace {

const char *protocolWord(protocol value)
{
    switch (value) {
    case UDP:
        return "UDP ";
    case RTP:
        return "RTP ";
    case UDP_T2MI:
        return "UDP_T2MI ";
    case RTP_T2MI:
        return "RTP_T2MI ";
    }
    return "";
}

} // namespace

void Uart_SetServer(std::string argument)
{
    qDebug() << "SETserver\n";

    const size_t newline = argument.find('\n');

    // Longer words first: the short ones are contained in them.
    static const struct {
        const char *word;
        protocol value;
    } protocolWords[] = {
        {"UDP_T2MI", UDP_T2MI},
        {"RTP_T2MI", RTP_T2MI},
        {"UDP", UDP},
        {"RTP", RTP},
    };
    for (const auto &candidate : protocolWords) {
        if (argument.find(candidate.word) != std::string::npos) {
            data.streamProtocol = candidate.value;
            break;
        }
    }

    size_t spaces[4];
    size_t from = 0;
    for (size_t &space : spaces) {
        space = argument.find(' ', from);
        from = space == std::string::npos ? space : space + 1;
    }

    if (spaces[0] != std::string::npos && spaces[1] != std::string::npos && spaces[0] != 0) {
        std::string address = argument.substr(spaces[0] + 1, spaces[1] - spaces[0] - 1);
        const size_t portStart = spaces[1] + 1;
        size_t portEnd = spaces[2];
        if (portEnd == std::string::npos)
            portEnd = (newline != std::string::npos && newline >= portStart) ? newline : argument.size();
        std::string port = argument.substr(portStart, portEnd - portStart);
        removeLineEnds(&address);
        removeLineEnds(&port);
        data.streamAddress = address;
        data.streamPort = port;
    }

    const bool t2mi = data.streamProtocol == UDP_T2MI || data.streamProtocol == RTP_T2MI;
    if (t2mi && spaces[2] != std::string::npos && spaces[3] != std::string::npos) {
        readLeadingInt(argument.substr(spaces[2] + 1), &data.t2mi.pid);
        readLeadingInt(argument.substr(spaces[3] + 1), &data.t2mi.plpid);
    }
}

std::string ServerReply()
{
    return protocolWord(data.streamProtocol) + data.streamAddress + " " + data.streamPort + "\n";
}

void Uart_GetServer()
{
    qDebug() << "GETserver\n";
    reply(ServerReply());
}

void Uart_ConsoleCommand(std::string commandLine)
{
    qDebug().nospace() << "Console command :" << commandLine.c_str();
    setenv("QT_QPA_PLATFORM", "wayland", 1);
    setenv("XDG_RUNTIME_DIR", "/run/user/0", 1);
    runShell(commandLine, consoleCommandLimitMs);
}

std::string VersionReply()
{
    const QByteArray software = QCoreApplication::applicationVersion().toUtf8();
    const QByteArray fpga = systconf.GetFpgaVersion().toUtf8();
    char line[200];
    int length = std::snprintf(line, sizeof(line), "SV: mx8 %s FPGA: %s\n", software.constData(), fpga.constData());
    if (length < 0)
        return std::string();
    return std::string(line, std::min(static_cast<size_t>(length), sizeof(line) - 1));
}

void Uart_Version()
{
    qDebug() << "VERsion\n";
    reply(VersionReply());
}
