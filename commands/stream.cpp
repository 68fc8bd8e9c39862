#include "stream.h"

#include "replies.h"

#include "commands/processobjects.h"
#include "io/serialport.h"
#include "media/gstsource.h"
#include "settings/mydata.h"
#include "system/tools.h"

#include <QDebug>

#include <algorithm>
#include <vector>

using commands::reply;
using commands::replyBytes;
using commands::stopMeasurement;

namespace {

// Makes an IP source from the settings the active one when none is.
bool ensureIpSource()
{
    if (!instance)
        instance = createIpSource(data);
    return instance != nullptr;
}

} // namespace

void Uart_Scancur()
{
    qDebug() << "SCANcur\n";
    stopMeasurement();
    delete instance;
    instance = createIpSource(data);
    if (instance)
        instance->scanStream();
}

void Uart_Play(std::string argument)
{
    qDebug() << "PLay\n";
    int32_t programNumber = 0;
    if (!readLeadingInt(argument, &programNumber))
        programNumber = 0;
    data.programNumber = programNumber;
    if (!ensureIpSource())
        return;
    instance->stop();
    instance->play(data.programNumber);
}

void Uart_GstreamerStatus()
{
    qDebug() << "VIDeostatus\n";
    if (!instance)
        return;
    std::string state;
    instance->status(&state);
    reply(state);
}

void Uart_StreamInfo()
{
    qDebug() << "STReaminfos\n";
    if (!instance)
        return;
    std::vector<uint8_t> *information = instance->getStreamInformation();
    if (information)
        replyBytes(*information);
}

void Uart_GetNIT()
{
    qDebug() << "GETnit\n";
    if (instance)
        replyBytes(instance->getNIT());
}

void Uart_GetPMT()
{
    qDebug() << "GETpmt\n";
    std::vector<uint8_t> pmt;
    if (instance && instance->getPMT(&pmt))
        replyBytes(pmt);
}

void Uart_SendTS()
{
    qDebug() << "SENDts\n";
    if (!ensureIpSource())
        return;
    instance->stop();
    instance->sendStream();
}

void writeFramePieces(const unsigned char *bytes, size_t count,
                      const std::function<void(const unsigned char *, size_t)> &write,
                      const std::function<void()> &drain)
{
    const size_t pieceSize = 4096;
    for (size_t sent = 0; sent < count; sent += pieceSize) {
        if (sent > 0)
            drain();
        write(bytes + sent, std::min(pieceSize, count - sent));
    }
}

void Uart_GetT2MIFrame()
{
    qDebug() << "GetT2MIFrame\n";
    std::vector<unsigned char> buffer(100000);
    const auto capacity = static_cast<unsigned int>(buffer.size());
    unsigned int size = 0;
    if (data.streamProtocol == UDP_T2MI) {
        if (auto *source = dynamic_cast<udpsource *>(instance))
            size = source->GetT2MIFrame(buffer.data(), capacity);
    } else if (data.streamProtocol == RTP_T2MI) {
        if (auto *source = dynamic_cast<rtpsource *>(instance))
            size = source->GetT2MIFrame(buffer.data(), capacity);
    }
    writeFramePieces(
        buffer.data(), size,
        [](const unsigned char *piece, size_t length) {
            uart.SerialPortWrite(reinterpret_cast<char *>(const_cast<unsigned char *>(piece)),
                                 static_cast<int>(length));
        },
        [] { uart.DrainOutput(); });
}
