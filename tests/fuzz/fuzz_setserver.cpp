// Any argument of "server=" leaves a settings record the rest of the
// daemon can use: a known protocol, texts without line ends.

#include "app/globals.h"
#include "commands/uart_command.h"
#include "settings/mydata.h"

#include <QtGlobal>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    // The handler names itself on the debug stream at every call.
    static const QtMessageHandler quiet =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    (void)quiet;
    Uart_SetServer(std::string(reinterpret_cast<const char *>(bytes), size));
    if (data.streamProtocol < UDP || data.streamProtocol > RTP_T2MI)
        abort();
    for (const std::string *text : {&data.streamAddress, &data.streamPort})
        if (text->find_first_of("\r\n") != std::string::npos)
            abort();
    std::string reply = ServerReply();
    if (reply.empty() || reply.back() != '\n')
        abort();
    return 0;
}
