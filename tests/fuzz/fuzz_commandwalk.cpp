// Any bytes of one read window go through the split-and-match walk
// without reading or writing outside the buffer, and every argument
// handed over is bounded by the window.

#include "app/commandwalk.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte chooses the DAB state; the rest is the window.
    bool dabStarted = bytes[0] & 1;
    ++bytes;
    --size;
    if (size > ReceiveBuffer::windowSize)
        size = ReceiveBuffer::windowSize;

    static const CommandRow guardedRows[] = {
        {"!0C_D_IX:", Guard::None, CommandId::GetServer, Argument::TwoChars, 9},
        {"START_DAB", Guard::DabStopped, CommandId::GetServer, Argument::None, 0},
        {"STOP_DAB", Guard::DabStarted, CommandId::GetServer, Argument::None, 0},
        {"dab", Guard::DabStarted, CommandId::GetServer, Argument::Frame, 0},
        {"update", Guard::None, CommandId::SetServer, Argument::Rest, 7},
    };
    struct Table {
        const CommandRow *rows;
        size_t count;
    } tables[] = {{dispatchTable, dispatchTableSize}, {guardedRows, sizeof(guardedRows) / sizeof(guardedRows[0])}};

    for (const Table &table : tables) {
        ReceiveBuffer buffer;
        std::memset(buffer.bytes, 0xff, sizeof(buffer.bytes));
        std::memcpy(buffer.bytes, bytes, size);
        walkCommands(
            buffer, static_cast<int>(size), table.rows, table.count,
            [&](Guard guard) { return guard == Guard::DabStarted ? dabStarted : !dabStarted; },
            [&](const CommandRow &row, std::string argument) {
                if (row.argument == Argument::Frame ? argument.size() != ReceiveBuffer::frameSize
                                                    : argument.size() > size)
                    abort();
                if (row.guard == Guard::DabStopped)
                    dabStarted = true;
                else if (row.guard == Guard::DabStarted && row.argument == Argument::None)
                    dabStarted = false;
            });
    }
    return 0;
}
