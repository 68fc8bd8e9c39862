#pragma once

#include <cstddef>
#include <functional>
#include <string>

// The split-and-match walk over one read window of the command serial
// line. Commands in one read are separated by zero bytes; each is matched
// by prefix against the dispatch table, in table order. The walk has no
// I/O of its own, so it is tested and fuzzed on plain buffers.

// What a command row runs. The command loop maps each to its handler.
enum class CommandId {
    GetInterface,
    SetInterface,
    GetServer,
    SetServer,
    Scancur,
    StreamInfo,
    VideoStatus,
    GetNit,
    GetPmt,
    Play,
    GetIat,
    GetEthernetMeasurement,
    Ping,
    Version,
    Update,
    SendTs,
    GetT2miFrame,
    IpStatus,
    ScancurEbs,
    PlayEbs,
    ServiceNameEbs,
    StatusEbs,
    InfoEbs,
    AudioLevelEbs,
    VersionEbs,
    PvrRecord,
    PvrStop,
    PvrScan,
    PvrReclist,
    PvrExport,
    StartDab,
    StopDab,
    DabFrame,
    ConsoleCommand,
};

// A condition a row needs besides its word; a row whose guard fails is
// passed over and the rows after it are tried.
enum class Guard {
    None,
    DabStopped, // the DAB application is not running
    DabStarted, // the DAB application is running and connected
};

// What the handler is handed.
enum class Argument {
    None,
    Rest,     // the command from `offset` up to its zero byte
    TwoChars, // the command's byte at offset 11, when it reaches that far, is zeroed first, then Rest
    Frame,    // `frameSize` bytes of the buffer from the command's first byte
};

struct CommandRow {
    const char *word;
    Guard guard;
    CommandId id;
    Argument argument;
    size_t offset;
};

// One read window. `bytes` is zeroed before each read; the room past the
// window stays zero, so a command always finds its terminating zero and a
// binary frame near the window's end reads zeros, never past the buffer.
struct ReceiveBuffer {
    static constexpr int windowSize = 640;
    static constexpr int frameSize = 117;
    char bytes[windowSize + frameSize + 1];
};

// The table the daemon dispatches with.
extern const CommandRow dispatchTable[];
extern const size_t dispatchTableSize;

// Walks the first `received` bytes of `buffer` (0 <= received <= windowSize)
// and calls `run` for every command that matches a row of `rows`, in order
// of arrival. `guardHolds` is asked each time a guarded row's word matches,
// so a handler may change the answer for the commands after it.
void walkCommands(ReceiveBuffer &buffer, int received, const CommandRow *rows, size_t rowCount,
                  const std::function<bool(Guard)> &guardHolds,
                  const std::function<void(const CommandRow &, std::string)> &run);
