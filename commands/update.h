#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Software update over the serial line: "update" announces the package
// size, the controller streams the package and its CRC-32, and the board
// installs it with dpkg.

// CRC-32/MPEG-2 (polynomial 0x04C11DB7, initial value 0xFFFFFFFF, no
// reflection, no final XOR) of `length` bytes by one look-up per byte in
// `table`, which is crc0x82608EDB. Nothing gives 0xFFFFFFFF.
unsigned int FAPI_SYS_CalculateCrc32(unsigned char const *data, unsigned int length, unsigned int const *table);

// The largest package the board takes. A real package is a few megabytes;
// at 115200 baud this much takes about 50 minutes to send, and it is a
// small part of the board's memory.
constexpr int64_t maxUpdatePackageBytes = 32 * 1024 * 1024;

// The size an "update" argument announces: the decimal number at its
// start (leading white space and a sign allowed; no digits means 0).
// `fits` is false for a negative size, one beyond maxUpdatePackageBytes
// or one too large to read: the board cannot take such a package.
struct UpdateSize {
    bool fits;
    size_t bytes;
};
UpdateSize UpdateSizeOf(const std::string &argument);

// "update": the whole exchange, the installation included. The argument
// begins with the package size.
void Uart_Update(std::string argument);
