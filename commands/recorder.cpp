#include "recorder.h"

#include "replies.h"

#include "media/gstsource.h"
#include "settings/globals.h"
#include "system/boardpaths.h"
#include "system/system_config.h"

#include <QDebug>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/select.h>
#include <unistd.h>

using commands::reply;
using commands::stopMeasurement;

namespace {

// How long the export device may keep us waiting, to open or to take data.
constexpr int exportWaitMs = 6000;

// Opens the export device without blocking: a device that no one reads
// (the FPGA side not ready) would otherwise hold the command loop for
// ever. Tries again for up to the export wait; -1 when it does not open.
int openExportDevice()
{
    for (int waitedMs = 0;; waitedMs += 50) {
        int device = open(boardpaths::exportDevice, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (device != -1)
            return device;
        const int error = errno;
        if (waitedMs >= exportWaitMs || (error != ENXIO && error != EAGAIN && error != EINTR)) {
            qDebug().nospace() << "Uart_Export: cannot open " << boardpaths::exportDevice << ": "
                               << std::strerror(error);
            return -1;
        }
        usleep(50000);
    }
}

// Writes one chunk whole, each wait for the device bounded; false, with
// the reason on the debug stream, when the export must end.
bool writeChunk(int device, const char *chunk, size_t length)
{
    size_t written = 0;
    while (written < length) {
        fd_set writable;
        FD_ZERO(&writable);
        FD_SET(device, &writable);
        struct timeval wait {exportWaitMs / 1000, 0};
        int ready = select(device + 1, nullptr, &writable, nullptr, &wait);
        if (ready < 0) {
            qDebug() << "ERROR Uart_Export";
            return false;
        }
        if (ready == 0) {
            qDebug() << "TIMEOUT Uart_Export";
            return false;
        }
        ssize_t count = write(device, chunk + written, length - written);
        if (count < 0 && errno != EAGAIN && errno != EINTR) {
            qDebug() << "ERROR Uart_Export:" << std::strerror(errno);
            return false;
        }
        if (count > 0)
            written += static_cast<size_t>(count);
    }
    return true;
}

} // namespace

void Uart_PVR_Record()
{
    qDebug() << "Uart_PVR_Record\n";
    std::string directory = boardpaths::recordFile;
    directory.erase(directory.rfind('/'));
    if (access(directory.c_str(), W_OK) != 0) {
        // No SD card: recording would fail on a streaming thread and leave
        // a pipeline that claims to run. Nothing is started.
        std::string text = "ERROR: cannot record, " + directory + ": " + std::strerror(errno) + "\r\n";
        systconf.special_debug(text.data(), static_cast<int>(text.size()));
        qDebug() << text.c_str();
        return;
    }
    if (!instance)
        instance = new pciesource();
    if (dynamic_cast<filesource *>(instance)) {
        // The only file source plays the recording itself: recording it
        // would overwrite the file while it is being read.
        qDebug() << "Uart_PVR_Record: the recording is being played, not recording over it";
        return;
    }
    instance->recordStream(boardpaths::recordFile);
}

void Uart_PVR_Stop()
{
    qDebug() << "Uart_PVR_Stop";
    stopMeasurement();
    gstStop();
}

void Uart_PVR_Scan()
{
    qDebug() << "Uart_PVR_Scan";
    stopMeasurement();
    gstStop();
    instance = new filesource(boardpaths::recordFile);
    instance->scanStream();
}

void Uart_PVR_Reclist()
{
    qDebug() << "Uart_PVR_reclist";
    FILE *recording = std::fopen(boardpaths::recordFile, "rb");
    if (!recording) {
        reply("reclist file:0 Bytes");
        return;
    }
    std::fseek(recording, 0, SEEK_END);
    long long size = std::ftell(recording);
    std::fclose(recording);
    reply("reclist file:" + std::to_string(size) + " Bytes");
}

void Uart_PVR_Export()
{
    qDebug() << "Uart_PVR_Export";
    stopMeasurement();
    gstStop();
    reply("PVR_export_ok\n");

    FILE *recording = std::fopen(boardpaths::recordFile, "rb");
    if (!recording)
        return;
    int device = openExportDevice();
    if (device == -1) {
        std::fclose(recording);
        return;
    }
    std::fseek(recording, 0, SEEK_END);
    long long remaining = std::ftell(recording);
    std::fseek(recording, 0, SEEK_SET);

    constexpr size_t chunkSize = 1024;
    char chunk[chunkSize];
    for (long long chunks = 0; remaining > 0; ++chunks) {
        size_t length = std::fread(chunk, 1, chunkSize, recording);
        if (length == 0)
            break;
        if (!writeChunk(device, chunk, length))
            break;
        remaining -= static_cast<long long>(length);
        if (chunks % 100 == 0)
            qDebug() << "Export remaining=" << remaining;
    }
    sleep(1);
    close(device);
    std::fclose(recording);
}
