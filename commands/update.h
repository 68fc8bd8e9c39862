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
// start (leading white space and a sign allowed). `fits` is false when
// there is no digit, for a negative size, one beyond
// maxUpdatePackageBytes or one too large to read: the board takes no such
// package, and the controller is not told to send one.
struct UpdateSize {
    bool fits;
    size_t bytes;
};
UpdateSize UpdateSizeOf(const std::string &argument);

// The longest the package of `packageBytes` may take to come, from
// "waiting update\n" on: its time at the line's full rate, half as much
// again, and transferMarginMs, so that a sender that drips its bytes
// cannot hold the command loop for ever. 32 MiB take some 49 minutes at
// 115200 baud and get about 73.
constexpr long long transferMarginMs = 20000;
long long UpdateTransferLimitMs(size_t packageBytes);

// "update": the whole exchange, the installation included. The argument
// begins with the package size.
void Uart_Update(std::string argument);

// At start-up: an installation that a power cut (or a stop) ended before
// dpkg did left its package kept on the card; it is installed again, once,
// and the package forgotten. True when it was: the package's own restart
// of the daemon, when it is the daemon's, is then on its way.
bool FinishInterruptedUpdate();
