#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <linux/spi/spidev.h>

// Configuration of the FPGA over SPI and two GPIO pins, and the build date
// its bitfile carries. system_config runs these on the board's own files;
// tests run them on files of their own and an FPGA of their own.

// The files the FPGA is reached through.
struct FpgaFiles {
    std::string gpioClass; // the sysfs GPIO class directory (export, unexport, gpioN/)
    std::string bitfile;
    std::string spiDevice;
};
// The board's.
FpgaFiles boardFpgaFiles();

// One SPI transfer on the open device: the result of the request, below 1
// when it failed.
using SpiTransfer = std::function<int(int fd, const struct spi_ioc_transfer &transfer)>;
// The board's: one SPI_IOC_MESSAGE(1) request per transfer.
int spidevTransfer(int fd, const struct spi_ioc_transfer &transfer);

// GPIO pins of the FPGA.
constexpr int fpgaDonePin = 14;     // input, "1" once configured
constexpr int fpgaProgramPin = 101; // output, pulsed 1, 0, 1 to start a configuration

// Bitfile chunk sent per transfer, and the clock it is sent at.
constexpr size_t fpgaChunkSize = 4096;
constexpr uint32_t fpgaSpiSpeedHz = 30000000;

// Pulses the program pin and sends the bitfile, unless the done pin says
// the FPGA is configured already. True when the FPGA is configured at the
// end. A bitfile that cannot be read (missing, or not a regular file)
// sends nothing and gives false.
bool configureFpga(const FpgaFiles &files, const SpiTransfer &transfer);

// The bitfile's build date and time with the done state, or the text
// saying why there is none ("bitfile not found" also for anything but a
// regular file at its path).
QString bitfileVersion(const std::string &bitfile, bool programmed);
// The same, from the first bytes of a bitfile.
QString bitfileVersionFromBytes(const uint8_t *bytes, size_t length, bool programmed);
