#include "recorder.h"

#include "replies.h"

#include "commands/processobjects.h"
#include "media/gstsource.h"
#include "media/recordfile.h"
#include "system/boardpaths.h"
#include "system/stopsignal.h"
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
// Each wait for the device is cut into slices of this length, so that a
// stop of the daemon ends the export at once.
constexpr int exportWaitSliceMs = 50;
// Before the device is closed, the FPGA gets this long to take the last bytes.
constexpr int exportEndPauseMs = 1000;

// Opens the export device without blocking: a device that no one reads
// (the FPGA side not ready) would otherwise hold the command loop for
// ever. Tries again for up to the export wait; -1 when it does not open
// or the daemon is asked to stop meanwhile.
int openExportDevice()
{
    for (int waitedMs = 0;; waitedMs += exportWaitSliceMs) {
        int device = open(boardpaths::exportDevice, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (device != -1)
            return device;
        const int error = errno;
        if (waitedMs >= exportWaitMs || (error != ENXIO && error != EAGAIN && error != EINTR)) {
            qDebug().nospace() << "Uart_Export: cannot open " << boardpaths::exportDevice << ": "
                               << std::strerror(error);
            return -1;
        }
        if (!pauseUnlessStopping(exportWaitSliceMs))
            return -1;
    }
}

// Waits until the device takes data: 1 when it does, 0 after the export
// wait, -1 on an error or when the daemon is asked to stop.
int waitForDevice(int device)
{
    for (int waitedMs = 0; waitedMs < exportWaitMs; waitedMs += exportWaitSliceMs) {
        if (stopRequested())
            return -1;
        fd_set writable;
        FD_ZERO(&writable);
        FD_SET(device, &writable);
        struct timeval wait {0, exportWaitSliceMs * 1000};
        const int ready = select(device + 1, nullptr, &writable, nullptr, &wait);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready != 0)
            return ready < 0 ? -1 : 1;
    }
    return 0;
}

// Writes one chunk whole, each wait for the device bounded; false, with
// the reason on the debug stream, when the export must end.
bool writeChunk(int device, const char *chunk, size_t length)
{
    size_t written = 0;
    while (written < length) {
        const int ready = waitForDevice(device);
        if (ready < 0) {
            qDebug() << (stopRequested() ? "Export abandoned: the daemon is stopping" : "ERROR Uart_Export");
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

// A recording that a power cut left with a damaged tail is cut back to
// its last whole packet before it is read; the one being written is left
// alone.
void trimUnlessRecording()
{
    if (instance && instance->recording())
        return;
    RecordFile::trimToWholePackets(boardpaths::recordFile);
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
    trimUnlessRecording();
    instance = new filesource(boardpaths::recordFile);
    instance->scanStream();
}

void Uart_PVR_Reclist()
{
    qDebug() << "Uart_PVR_reclist";
    trimUnlessRecording();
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

    trimUnlessRecording();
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
    pauseUnlessStopping(exportEndPauseMs);
    close(device);
    std::fclose(recording);
}
