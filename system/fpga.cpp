#include "fpga.h"

#include "boardpaths.h"

#include <QDebug>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// What the bitfile shows of the bitstream: the dummy and sync words, and
// the type-1 packet header that writes one word to the AXSS register.
const uint8_t syncPattern[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xAA, 0x99, 0x55, 0x66};
const uint8_t axssHeader[] = {0x30, 0x01, 0xA0, 0x01};
constexpr size_t versionWordSize = 4;
// Only the start of the bitfile is searched for the version.
constexpr size_t versionSearchSize = 2048;

// How long the kernel may take to make an exported pin usable (or to take
// an unexported one away). It creates gpio<N>/ during the write, but on the
// board udev then sets the files' permissions, so the value file can be
// missing for a moment; the virtual board's GPIO stand-in answers the
// write a moment later in the same way.
constexpr auto gpioSettleBound = std::chrono::milliseconds(500);
constexpr auto gpioSettleStep = std::chrono::milliseconds(1);

std::string pinPath(const FpgaFiles &files, int pin, const char *file)
{
    return files.gpioClass + "/gpio" + std::to_string(pin) + file;
}

// Opens a control file write-only, writes `text` and closes it.
bool writeControl(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd == -1)
        return false;
    ssize_t written = write(fd, text.data(), text.size());
    close(fd);
    return written == static_cast<ssize_t>(text.size());
}

// Waits, within the bound, until `path` exists (or no longer does).
void waitForPath(const std::string &path, bool present)
{
    const auto deadline = std::chrono::steady_clock::now() + gpioSettleBound;
    while ((access(path.c_str(), F_OK) == 0) != present && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(gpioSettleStep);
}

void exportPin(const FpgaFiles &files, int pin)
{
    if (writeControl(files.gpioClass + "/export", std::to_string(pin)))
        waitForPath(pinPath(files, pin, "/value"), true);
}

void unexportPin(const FpgaFiles &files, int pin)
{
    if (writeControl(files.gpioClass + "/unexport", std::to_string(pin)))
        waitForPath(pinPath(files, pin, ""), false);
}

// One byte of the done pin's value file; 0 when it cannot be read.
char readDonePin(const FpgaFiles &files)
{
    char value = 0;
    int fd = open(pinPath(files, fpgaDonePin, "/value").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return 0;
    if (read(fd, &value, 1) != 1)
        value = 0;
    close(fd);
    return value;
}

// High, low, high on one open value file: the FPGA starts a configuration.
void pulseProgramPin(const FpgaFiles &files)
{
    int fd = open(pinPath(files, fpgaProgramPin, "/value").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd != -1) {
        ssize_t written = write(fd, "1", 1);
        usleep(1);
        written = write(fd, "0", 1);
        usleep(1);
        written = write(fd, "1", 1);
        (void)written;
        close(fd);
    }
    usleep(10000);
}

// Opens the bitfile for reading; -1 when it is missing or not a regular
// file. The open does not wait: a FIFO (or a device) put in its place
// would otherwise hold the caller until something wrote to it.
int openBitfile(const std::string &path, struct stat *status)
{
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1)
        return -1;
    if (fstat(fd, status) != 0 || !S_ISREG(status->st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

// The whole bitfile in one read; false when it cannot be opened, sized,
// held in memory or read. `length` is what the read gave.
bool readBitfile(const std::string &path, std::unique_ptr<uint8_t[]> *bytes, size_t *length)
{
    struct stat status {};
    int fd = openBitfile(path, &status);
    if (fd == -1)
        return false;
    bool ok = status.st_size >= 0;
    if (ok) {
        const size_t size = static_cast<size_t>(status.st_size);
        bytes->reset(new (std::nothrow) uint8_t[std::max<size_t>(size, 1)]);
        ssize_t count = *bytes ? read(fd, bytes->get(), size) : -1;
        ok = count >= 0;
        *length = ok ? static_cast<size_t>(count) : 0;
    }
    close(fd);
    return ok;
}

// Sends `length` bytes in chunks, in order; stops at the first failed transfer.
void sendBitstream(const FpgaFiles &files, const SpiTransfer &transfer, const uint8_t *bytes, uint8_t *scratch,
                   size_t length)
{
    int fd = open(files.spiDevice.c_str(), O_RDWR | O_CLOEXEC);
    size_t index = 0;
    for (size_t offset = 0; offset < length; offset += fpgaChunkSize, ++index) {
        struct spi_ioc_transfer chunk {};
        chunk.tx_buf = reinterpret_cast<uintptr_t>(bytes + offset);
        chunk.rx_buf = reinterpret_cast<uintptr_t>(scratch + offset);
        chunk.len = static_cast<uint32_t>(std::min(fpgaChunkSize, length - offset));
        chunk.speed_hz = fpgaSpiSpeedHz;
        chunk.delay_usecs = 0;
        chunk.bits_per_word = 8;
        chunk.cs_change = 0;
        if (transfer(fd, chunk) < 1) {
            qDebug().nospace() << "Error while programming FPGA for buffer number " << index;
            break;
        }
    }
    if (fd != -1)
        close(fd);
}

size_t findPattern(const uint8_t *bytes, size_t length, size_t from, const uint8_t *pattern, size_t patternSize)
{
    const uint8_t *end = bytes + length;
    const uint8_t *found = std::search(bytes + from, end, pattern, pattern + patternSize);
    return found == end ? length : static_cast<size_t>(found - bytes);
}

} // namespace

FpgaFiles boardFpgaFiles()
{
    return FpgaFiles{boardpaths::gpioClass, boardpaths::fpgaBitfile, boardpaths::spiDevice};
}

int spidevTransfer(int fd, const struct spi_ioc_transfer &transfer)
{
    struct spi_ioc_transfer request = transfer;
    return ioctl(fd, SPI_IOC_MESSAGE(1), &request);
}

bool configureFpga(const FpgaFiles &files, const SpiTransfer &transfer)
{
    exportPin(files, fpgaDonePin);
    writeControl(pinPath(files, fpgaDonePin, "/direction"), "in");
    if (readDonePin(files) == '1') {
        unexportPin(files, fpgaDonePin);
        qDebug() << "FPGA already programmed";
        return true;
    }

    exportPin(files, fpgaProgramPin);
    writeControl(pinPath(files, fpgaProgramPin, "/direction"), "out");
    pulseProgramPin(files);

    std::unique_ptr<uint8_t[]> bitstream;
    size_t length = 0;
    std::unique_ptr<uint8_t[]> scratch;
    bool readable = readBitfile(files.bitfile, &bitstream, &length);
    if (readable)
        scratch.reset(new (std::nothrow) uint8_t[std::max<size_t>(length, 1)]);
    if (!readable || !scratch) {
        // Nothing to send: the pins go back as they were.
        unexportPin(files, fpgaProgramPin);
        unexportPin(files, fpgaDonePin);
        qDebug().nospace() << "FAILED programming FPGA: cannot read the bitfile " << files.bitfile.c_str();
        return false;
    }

    sendBitstream(files, transfer, bitstream.get(), scratch.get(), length);
    bitstream.reset();
    scratch.reset();

    const bool done = readDonePin(files) == '1';
    unexportPin(files, fpgaProgramPin);
    unexportPin(files, fpgaDonePin);
    qDebug() << (done ? "SUCCESS programming FPGA" : "FAILED programming FPGA");
    return done;
}

QString bitfileVersion(const std::string &bitfile, bool programmed)
{
    struct stat status {};
    int fd = openBitfile(bitfile, &status);
    if (fd == -1)
        return "bitfile not found";
    uint8_t bytes[versionSearchSize];
    size_t length = 0;
    while (length < sizeof(bytes)) {
        ssize_t count = read(fd, bytes + length, sizeof(bytes) - length);
        if (count <= 0)
            break;
        length += static_cast<size_t>(count);
    }
    close(fd);
    return bitfileVersionFromBytes(bytes, length, programmed);
}

QString bitfileVersionFromBytes(const uint8_t *bytes, size_t length, bool programmed)
{
    if (length == 0)
        return "bitfile empty";
    const size_t sync = findPattern(bytes, length, 0, syncPattern, sizeof(syncPattern));
    if (sync == length || sync < 1)
        return "start pattern not found in bitfile";
    qDebug().nospace() << "FPGA start firmware pattern found at " << sync;

    // The word after the header must lie wholly inside the bytes read.
    const size_t header = findPattern(bytes, length, sync, axssHeader, sizeof(axssHeader));
    if (header == length || header < 1 || length - header < sizeof(axssHeader) + versionWordSize)
        return "version not found in bitfile";
    qDebug().nospace() << "FPGA version found at " << header;

    const uint8_t *word = bytes + header + sizeof(axssHeader);
    const uint32_t version = static_cast<uint32_t>(word[0]) << 24 | static_cast<uint32_t>(word[1]) << 16 |
                             static_cast<uint32_t>(word[2]) << 8 | word[3];
    const unsigned day = version >> 27;
    const unsigned month = (version >> 23) & 0x0F;
    const unsigned year = 2000 + ((version >> 17) & 0x3F);
    const unsigned hour = (version >> 12) & 0x1F;
    const unsigned minute = (version >> 6) & 0x3F;
    const unsigned second = version & 0x3F;
    const QString result = QString("%1/%2/%3 %4:%5:%6")
                               .arg(day)
                               .arg(month)
                               .arg(year)
                               .arg(hour)
                               .arg(minute)
                               .arg(second) +
                           (programmed ? " done=OK" : " done=NOK");
    qDebug().noquote() << "FPGA : " + result;
    return result;
}
