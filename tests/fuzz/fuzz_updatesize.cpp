// Any "update" argument gives a size the board can hold, or none.

#include "commands/uart_command.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    const UpdateSize announced = UpdateSizeOf(std::string(reinterpret_cast<const char *>(bytes), size));
    if (announced.bytes > static_cast<size_t>(maxUpdatePackageBytes))
        abort();
    if (!announced.fits && announced.bytes != 0)
        abort();
    return 0;
}
