// Any reply to any command gives the console some text to show, and the
// decoders read only the bytes they were given.

#include "tools/decode.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    static const char *const commands[] = {"streaminfo?", "getnit?", "getpmt?", "getethernetmes?", "getiat?",
                                           "t2miframe?", "!07_E_&", "!07_A_&", "videostatus?"};
    if (size == 0)
        return 0;
    const char *command = commands[bytes[0] % (sizeof commands / sizeof commands[0])];
    const std::string reply(reinterpret_cast<const char *>(bytes) + 1, size - 1);
    if (decode::reply(command, reply).empty() || decode::sections(reply).empty())
        abort();
    return 0;
}
