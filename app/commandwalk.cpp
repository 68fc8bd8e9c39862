#include "commandwalk.h"

#include <cstring>

const CommandRow dispatchTable[] = {
    {"interface?", Guard::None, CommandId::GetInterface, Argument::None, 0},
    {"interface=", Guard::None, CommandId::SetInterface, Argument::Rest, 10},
    {"server?", Guard::None, CommandId::GetServer, Argument::None, 0},
    {"server=", Guard::None, CommandId::SetServer, Argument::Rest, 7},
    {"scancur", Guard::None, CommandId::Scancur, Argument::None, 0},
    {"streaminfo?", Guard::None, CommandId::StreamInfo, Argument::None, 0},
    {"videostatus?", Guard::None, CommandId::VideoStatus, Argument::None, 0},
    {"getnit?", Guard::None, CommandId::GetNit, Argument::None, 0},
    {"getpmt?", Guard::None, CommandId::GetPmt, Argument::None, 0},
    {"play=", Guard::None, CommandId::Play, Argument::Rest, 5},
    {"getiat?", Guard::None, CommandId::GetIat, Argument::None, 0},
    {"getethernetmes?", Guard::None, CommandId::GetEthernetMeasurement, Argument::None, 0},
    {"ping", Guard::None, CommandId::Ping, Argument::Rest, 0},
    {"version?", Guard::None, CommandId::Version, Argument::None, 0},
    {"update", Guard::None, CommandId::Update, Argument::Rest, 7},
    {"sendts", Guard::None, CommandId::SendTs, Argument::None, 0},
    {"t2miframe?", Guard::None, CommandId::GetT2miFrame, Argument::None, 0},
    {"ipstatus?", Guard::None, CommandId::IpStatus, Argument::None, 0},
    {"!07_S_&", Guard::None, CommandId::ScancurEbs, Argument::None, 0},
    {"!0C_D_IX:", Guard::None, CommandId::PlayEbs, Argument::TwoChars, 9},
    {"!0C_L_IX:", Guard::None, CommandId::ServiceNameEbs, Argument::TwoChars, 9},
    {"!07_A_&", Guard::None, CommandId::StatusEbs, Argument::None, 0},
    {"!07_E_&", Guard::None, CommandId::InfoEbs, Argument::None, 0},
    {"!16_O_AX:", Guard::None, CommandId::AudioLevelEbs, Argument::None, 0},
    {"!07_V_&", Guard::None, CommandId::VersionEbs, Argument::None, 0},
    {"PVR_record", Guard::None, CommandId::PvrRecord, Argument::None, 0},
    {"PVR_stop", Guard::None, CommandId::PvrStop, Argument::None, 0},
    {"PVR_scan", Guard::None, CommandId::PvrScan, Argument::None, 0},
    {"PVR_reclist", Guard::None, CommandId::PvrReclist, Argument::None, 0},
    {"PVR_export", Guard::None, CommandId::PvrExport, Argument::None, 0},
    {"START_DAB", Guard::DabStopped, CommandId::StartDab, Argument::None, 0},
    {"STOP_DAB", Guard::DabStarted, CommandId::StopDab, Argument::None, 0},
    {"dab", Guard::DabStarted, CommandId::DabFrame, Argument::Frame, 0},
    {"command:", Guard::None, CommandId::ConsoleCommand, Argument::Rest, 8},
};
const size_t dispatchTableSize = sizeof(dispatchTable) / sizeof(dispatchTable[0]);

namespace {

// Offset of the byte that rows taking two characters cut at.
constexpr size_t twoCharsCut = 11;

bool startsWith(const char *command, const char *word)
{
    return std::strncmp(command, word, std::strlen(word)) == 0;
}

// The command from `offset` to its terminating zero; empty when the
// command ends before `offset`.
std::string restOf(const char *command, size_t offset)
{
    size_t length = std::strlen(command);
    if (offset >= length)
        return std::string();
    return std::string(command + offset, length - offset);
}

} // namespace

void walkCommands(ReceiveBuffer &buffer, int received, const CommandRow *rows, size_t rowCount,
                  const std::function<bool(Guard)> &guardHolds,
                  const std::function<void(const CommandRow &, std::string)> &run)
{
    if (received <= 0)
        return;
    if (received > ReceiveBuffer::windowSize)
        received = ReceiveBuffer::windowSize;
    // Whatever a caller left there, the walk always finds a zero.
    std::memset(buffer.bytes + received, 0, sizeof(buffer.bytes) - static_cast<size_t>(received));

    char *const end = buffer.bytes + received;
    char *cursor = buffer.bytes;
    while (cursor < end) {
        for (size_t i = 0; i < rowCount; ++i) {
            const CommandRow &row = rows[i];
            if (!startsWith(cursor, row.word))
                continue;
            if (row.guard != Guard::None && !guardHolds(row.guard))
                continue;
            switch (row.argument) {
            case Argument::None:
                run(row, std::string());
                break;
            case Argument::Rest:
                run(row, restOf(cursor, row.offset));
                break;
            case Argument::TwoChars:
                // Cut after the two characters, but never past the
                // command's own zero: a shorter command leaves the next intact.
                if (std::strlen(cursor) > twoCharsCut)
                    cursor[twoCharsCut] = 0;
                run(row, restOf(cursor, row.offset));
                break;
            case Argument::Frame:
                run(row, std::string(cursor, ReceiveBuffer::frameSize));
                break;
            }
            break;
        }
        // The next command begins after the next zero, searched from the
        // byte after the cursor: an empty command takes the one after it along.
        char *zero = cursor + 1;
        while (*zero != 0)
            ++zero;
        cursor = zero + 1;
    }
}
