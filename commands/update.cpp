#include "update.h"

#include "replies.h"

#include "commands/processobjects.h"
#include "io/serialport.h"
#include "plugin/crc0x82608edb.h"
#include "system/boardpaths.h"
#include "system/network.h"
#include "system/system_config.h"
#include "system/stopsignal.h"
#include "system/tools.h"

#include <QDebug>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

using commands::reply;

namespace {

// Longest gap between two package bytes, and longest wait for the CRC
// after the last one.
constexpr long long byteGapLimitMs = 10000;
constexpr long long crcLimitMs = 5000;
// How long one wait for a byte lasts before the limits are checked again.
// A byte that arrives ends the wait at once.
constexpr int byteWaitMs = 50;
constexpr long long progressIntervalMs = 1000;
constexpr uint8_t fillByte = 0xAA;
constexpr const char *stoppingText = "Update abandoned: the daemon is stopping";
constexpr const char *refusedText = "Update refused: the size is not a number of bytes the board takes";
constexpr const char *tooSlowText = "Update abandoned: the package takes too long to come";

long long steadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The installation may replace the daemon and its libraries and run their
// maintainer scripts on a slow SD card: minutes, not hours. The other
// steps are quick, sync writes back what the card still holds.
constexpr int installLimitMs = 10 * 60 * 1000;
constexpr int syncLimitMs = 2 * 60 * 1000;
// How much of dpkg's output a failed installation shows on the debug stream.
constexpr size_t shownOutputBytes = 300;

// How the reception of the bytes ended.
enum class Reception { Complete, Silent, TooSlow, Stopped };

// Reads `size` bytes from the serial line into `into`, one byte per read.
// Ends early when the line stays silent for longer than `gapLimitMs`, when
// `deadlineMs` (steady clock) has passed, or when the daemon is asked to
// stop. With `restartOnByte` each byte starts the silence over (the
// package), otherwise it counts from the start (the CRC). With
// `reportProgress` the count is reported at a whole thousand, at most
// once a second: the line brings some 11 thousands a second, and each
// report is a line of the journal on the board's SD card.
Reception receive(uint8_t *into, size_t size, long long gapLimitMs, long long deadlineMs, bool restartOnByte,
                  bool reportProgress)
{
    size_t count = 0;
    long long noted = steadyMs();
    long long reported = noted - progressIntervalMs;
    while (count < size) {
        if (uart.SerialPortRead(reinterpret_cast<char *>(into + count), 1) == 1) {
            ++count;
            if (reportProgress && count % 1000 == 0 && steadyMs() - reported >= progressIntervalMs) {
                reported = steadyMs();
                qDebug().nospace() << "receivedbytes=" << count;
            }
            if (restartOnByte)
                noted = steadyMs();
            if (count < size && steadyMs() > deadlineMs)
                return Reception::TooSlow;
            continue;
        }
        const long long now = steadyMs();
        if (stopRequested())
            return Reception::Stopped;
        if (now - noted > gapLimitMs)
            return Reception::Silent;
        if (now > deadlineMs)
            return Reception::TooSlow;
        uart.WaitForInput(byteWaitMs);
    }
    return Reception::Complete;
}

// Syncs the directory `path`, so that a name made or removed in it is on
// the card.
bool syncDirectory(const char *path)
{
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd == -1)
        return false;
    const bool synced = fsync(fd) == 0;
    close(fd);
    return synced;
}

// Writes the package as `path` in `directory` without ever following or
// writing through what is found there: a new file in the same directory,
// renamed over the name once it is complete. With `durable` the file and
// then the directory are synced: after a power cut the name holds the
// whole package or is not there.
bool storePackage(const uint8_t *package, size_t size, const char *directory, const char *path, bool durable)
{
    std::string scratch = std::string(directory) + "/." + boardpaths::updatePackageName + ".XXXXXX";
    int fd = mkstemp(scratch.data());
    if (fd == -1)
        return false;
    bool written = true;
    for (size_t done = 0; done < size && written;) {
        ssize_t count = write(fd, package + done, size - done);
        if (count > 0)
            done += static_cast<size_t>(count);
        else
            written = false;
    }
    written = written && fchmod(fd, 0644) == 0;
    written = written && (!durable || fsync(fd) == 0);
    written = close(fd) == 0 && written;
    if (written && rename(scratch.c_str(), path) == 0 && (!durable || syncDirectory(directory)))
        return true;
    unlink(scratch.c_str());
    return false;
}

// Keeps the package on the card until its installation has ended.
bool keepPackage(const uint8_t *package, size_t size)
{
    std::error_code error;
    std::filesystem::create_directories(boardpaths::keptPackageDir, error);
    return storePackage(package, size, boardpaths::keptPackageDir, boardpaths::keptPackage, true);
}

// The installation has ended: its package is no longer kept. Scratch files
// that a power cut left while the package was being kept go too.
void forgetKeptPackage()
{
    unlink(boardpaths::keptPackage);
    const std::string scratchStart = std::string(".") + boardpaths::updatePackageName + ".";
    if (DIR *directory = opendir(boardpaths::keptPackageDir)) {
        while (const dirent *entry = readdir(directory))
            if (std::strncmp(entry->d_name, scratchStart.c_str(), scratchStart.size()) == 0)
                unlinkat(dirfd(directory), entry->d_name, 0);
        closedir(directory);
    }
    syncDirectory(boardpaths::keptPackageDir);
}

// dpkg-deb reads the package's control data only from a Debian package.
bool isDebianPackage()
{
    ToolOutput field = runTool("dpkg-deb", {"--field", boardpaths::updatePackage, "Package"});
    std::string name = field.standardOutput;
    removeLineEnds(&name);
    return field.started && !name.empty();
}

// The end of a tool's output as one line: its last bytes, line ends shown as " | ".
std::string outputEndAsLine(const std::string &output)
{
    std::string end = textUpToNul(output);
    while (!end.empty() && (end.back() == '\n' || end.back() == '\r'))
        end.pop_back();
    if (end.size() > shownOutputBytes)
        end = "..." + end.substr(end.size() - shownOutputBytes);
    std::string line;
    for (char c : end) {
        if (c == '\n')
            line += " | ";
        else if (c != '\r')
            line += c;
    }
    return line;
}

// Installs the package stored as "Z540MQX.deb" in `directory`; what dpkg
// did, its failures told on the debug stream.
ShellOutcome install(const char *directory)
{
    if (FILE *status = std::fopen(boardpaths::dpkgStatus, "r"))
        std::fclose(status);
    else
        runShell(std::string("sudo touch ") + boardpaths::dpkgStatus, toolTimeLimitMs);
    runShell("dpkg --add-architecture armhf", toolTimeLimitMs);
    const ShellOutcome installed = runShell(std::string("cd ") + directory + " && sudo dpkg -i --force-all " +
                                                boardpaths::updatePackageName,
                                            installLimitMs, true);
    runShell("sync", syncLimitMs);
    if (installed.exitStatus == 0 && !installed.ended)
        return installed;
    if (installed.ended)
        qDebug().nospace() << "Installation ended unfinished: " << outputEndAsLine(installed.outputEnd).c_str();
    else
        qDebug().nospace() << "Installation failed (dpkg exit status " << installed.exitStatus
                           << "): " << outputEndAsLine(installed.outputEnd).c_str();
    return installed;
}

bool installedInFull(const ShellOutcome &installed)
{
    return !installed.ended && installed.exitStatus == 0;
}

} // namespace

long long UpdateTransferLimitMs(size_t packageBytes)
{
    const long long lineMs = static_cast<long long>(packageBytes) * 1000 / SerialPort::bytesPerSecond;
    return lineMs + lineMs / 2 + transferMarginMs;
}

unsigned int FAPI_SYS_CalculateCrc32(unsigned char const *data, unsigned int length, unsigned int const *table)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned int i = 0; i < length; ++i)
        crc = table[((crc >> 24) ^ data[i]) & 0xFF] ^ (crc << 8);
    return crc;
}

UpdateSize UpdateSizeOf(const std::string &argument)
{
    size_t i = 0;
    while (i < argument.size() && (argument[i] == ' ' || (argument[i] >= '\t' && argument[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < argument.size() && (argument[i] == '+' || argument[i] == '-'))
        negative = argument[i++] == '-';
    if (i == argument.size() || argument[i] < '0' || argument[i] > '9')
        return {false, 0};
    int64_t size = 0;
    for (; i < argument.size() && argument[i] >= '0' && argument[i] <= '9'; ++i) {
        size = size * 10 + (argument[i] - '0');
        if (size > maxUpdatePackageBytes)
            return {false, 0};
    }
    if (negative && size != 0)
        return {false, 0};
    return {true, static_cast<size_t>(size)};
}

namespace {

// Networking is off for the whole exchange; an exchange that ends without
// installing the package switches it on again, for no restart of the
// daemon is coming to do it.
class NetworkingOffUntilInstalled {
public:
    NetworkingOffUntilInstalled() { net.SetNetworking(false); }
    ~NetworkingOffUntilInstalled()
    {
        if (!m_installed)
            net.SetNetworking(true);
    }
    NetworkingOffUntilInstalled(const NetworkingOffUntilInstalled &) = delete;
    NetworkingOffUntilInstalled &operator=(const NetworkingOffUntilInstalled &) = delete;
    void installed() { m_installed = true; }

private:
    bool m_installed = false;
};

// The debug line for a reception that did not complete.
void reportUnfinished(Reception reception, const char *silentText)
{
    if (reception == Reception::Stopped)
        qDebug() << stoppingText;
    else if (reception == Reception::TooSlow)
        qDebug() << tooSlowText;
    else
        qDebug() << silentText;
}

} // namespace

void Uart_Update(std::string argument)
{
    qDebug() << "UPDate\n";
    const UpdateSize size = UpdateSizeOf(argument);
    if (!size.fits) {
        // Nothing is answered: a controller waits for "waiting update\n"
        // before it sends the package.
        qDebug() << refusedText;
        return;
    }
    NetworkingOffUntilInstalled networking;
    std::unique_ptr<uint8_t[]> package(new (std::nothrow) uint8_t[size.bytes]);
    if (!package) {
        qDebug() << "Malloc problem!\n";
        return;
    }
    std::memset(package.get(), fillByte, size.bytes);
    reply("waiting update\n");

    const long long deadlineMs = steadyMs() + UpdateTransferLimitMs(size.bytes);
    const Reception packageReceived = receive(package.get(), size.bytes, byteGapLimitMs, deadlineMs, true, true);
    if (packageReceived != Reception::Complete) {
        reportUnfinished(packageReceived, "Waiting bytes too long time !\n");
        return;
    }
    uint8_t crcBytes[4];
    // The CRC's silence counts from the last package byte: that is its bound.
    const Reception crcReceived =
        receive(crcBytes, sizeof crcBytes, crcLimitMs, std::numeric_limits<long long>::max(), false, false);
    if (crcReceived != Reception::Complete) {
        reportUnfinished(crcReceived, "No CRC received !\n");
        return;
    }
    // Least significant byte first.
    const uint32_t crcRead = uint32_t(crcBytes[0]) | uint32_t(crcBytes[1]) << 8 | uint32_t(crcBytes[2]) << 16 |
                             uint32_t(crcBytes[3]) << 24;
    const uint32_t crcCalc =
        FAPI_SYS_CalculateCrc32(package.get(), static_cast<unsigned int>(size.bytes), crc0x82608EDB.data());
    qDebug("crcread: %d\n", static_cast<int>(crcRead));
    qDebug("crccalc: %d\n", static_cast<int>(crcCalc));
    if (crcRead != crcCalc)
        return;

    if (!storePackage(package.get(), size.bytes, boardpaths::updatePackageDir, boardpaths::updatePackage, false))
        return;
    if (!isDebianPackage()) {
        qDebug() << "Not a Debian package, nothing installed !\n";
        return;
    }
    if (!keepPackage(package.get(), size.bytes)) {
        qDebug() << "Update not installed: the package could not be kept on the card";
        return;
    }
    package.reset();
    const ShellOutcome installed = install(boardpaths::updatePackageDir);
    // An installation that a stop or its bound ended is made again at
    // the next start, as one that a power cut ended.
    if (!installed.ended)
        forgetKeptPackage();
    if (installedInFull(installed)) {
        networking.installed();
        reply("update ok\n");
    }
}

bool FinishInterruptedUpdate()
{
    if (access(boardpaths::keptPackage, F_OK) != 0) {
        forgetKeptPackage(); // scratch files of a package that was never kept
        return false;
    }
    std::string line = "An installation of an update did not end: installing its package again\n";
    qDebug().noquote() << line.c_str();
    systconf.special_debug(line.data(), static_cast<int>(line.size()));
    const ShellOutcome installed = install(boardpaths::keptPackageDir);
    // Once, whatever came of it, so that a package that fails is not
    // installed again at every start; unless the daemon is stopping (the
    // board shuts down): the next start then makes it again.
    if (!(installed.ended && stopRequested()))
        forgetKeptPackage();
    if (installedInFull(installed)) {
        line = "The update's package is installed\n";
        systconf.special_debug(line.data(), static_cast<int>(line.size()));
    }
    return true;
}
