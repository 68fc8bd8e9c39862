#include "recorder.h"

#include "replies.h"

#include "app/globals.h"
#include "media/gstsource.h"
#include "system/boardpaths.h"

#include <QDebug>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/select.h>
#include <unistd.h>

using commands::reply;
using commands::stopMeasurement;

void Uart_PVR_Record()
{
    qDebug() << "Uart_PVR_Record\n";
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
    int device = open(boardpaths::exportDevice, O_WRONLY);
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
        fd_set writable;
        FD_ZERO(&writable);
        FD_SET(device, &writable);
        struct timeval wait {6, 0};
        int ready = select(device + 1, nullptr, &writable, nullptr, &wait);
        if (ready < 0) {
            qDebug() << "ERROR Uart_Export";
            break;
        }
        if (ready == 0) {
            qDebug() << "TIMEOUT Uart_Export";
            break;
        }
        ssize_t written = write(device, chunk, length);
        (void)written;
        remaining -= static_cast<long long>(length);
        if (chunks % 100 == 0)
            qDebug() << "Export remaining=" << remaining;
    }
    sleep(1);
    close(device);
    std::fclose(recording);
}
