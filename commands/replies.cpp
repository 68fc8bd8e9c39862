#include "replies.h"

#include "commands/processobjects.h"
#include "io/serialport.h"
#include "measure/ethernetmeasurement.h"

namespace commands {

const char *const notConnected = "not connected\n";

void reply(const std::string &bytes)
{
    std::string copy = bytes;
    uart.SerialPortWrite(copy.data(), static_cast<int>(copy.size()));
}

void replyBytes(const std::vector<uint8_t> &bytes)
{
    if (bytes.empty())
        return;
    std::vector<uint8_t> copy = bytes;
    uart.SerialPortWrite(reinterpret_cast<char *>(copy.data()), static_cast<int>(copy.size()));
}

void stopMeasurement()
{
    ethMes->stop();
}

} // namespace commands
