#pragma once
// z540ctl: the controller's side of the board's command line, one typed
// call per command word of the daemon. Each call writes its command as one
// read window, waits for the end of its reply (its length, its line end,
// or the answer to a fence written after it: see replyend.h) and returns
// the reply decoded. A command that answers nothing is followed by the
// fence, so its call returns once the daemon has run it.
//
// Errors are values: every call returns an Error (none when it worked)
// and never throws. Every wait has a bound, given to each call in
// milliseconds (`timeoutMs`, from the write to the end of the reply); the
// defaults are the daemon's own longest hold of the loop for that command
// and a margin. Bytes that arrived unasked before a call (the greeting of
// a daemon that started again) are kept for takeUnasked().
//
// A call that ends at its bound leaves the daemon still at its command:
// what it sends later (its reply, the fence's answer) comes unasked and
// would be taken for the next call's reply. Wait for it (takeUnasked(),
// or server() until it answers as expected) before the next call.
//
// One call at a time: a Controller is not for several threads at once.

#include "client/commandwords.h"
#include "client/replies.h"
#include "client/replyend.h"
#include "client/sections.h"
#include "client/serialline.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace z540ctl {

enum class Error {
    none,
    lineFailed,   // the line is not open, or did not take the command within the bound
    noReply,      // nothing came within the bound
    incomplete,   // the reply began but had not ended when the bound passed
    malformed,    // the bytes are not this command's reply
    nothing,      // the daemon answered nothing in the state it is in (no source, no table yet,
                  // nothing measured yet): the fence's answer came alone
    notConnected, // "not connected\n": the board's port is not up and running
    crcError,     // a section or T2-MI packet whose CRC does not match
    refused,      // not sent: an argument the daemon would take for something else
};
// A short English name of `error` ("no reply within the bound"...).
const char *errorText(Error error);

template <typename Value>
struct Result {
    Error error = Error::none;
    Value value{};
    std::string bytes; // the reply as it came, without the fence's answer
    bool ok() const { return error == Error::none; }
};
struct Done {};
using Status = Result<Done>;

// How the board's port is set up by "interface=".
struct InterfaceSetting {
    bool dhcp = true;
    std::string address; // static: the address and the netmask
    std::string netmask;
    int vlanId = -1;     // a VLAN on eth0.ID; -1: none (turns a VLAN off)
    std::string ethtool; // ethtool's arguments, run first ("-s eth0 speed 100"); empty: none
};

enum class VideoStatus { running, stopped };

// The outcome of a software update.
enum class UpdateOutcome {
    installed,     // "update ok\n": dpkg installed the package
    notInstalled,  // the board answered the query after the CRC without "update ok": it refused the
                   // CRC (bytes damaged on the line), found no Debian package, or dpkg failed
    sizeRefused,   // not sent: larger than the board takes (32 MiB)
    lineFailed,    // the line did not take the command, or stalled during the transfer
    noWaiting,     // no "waiting update\n" within its bound: nothing was sent after the command
    timedOut,      // neither "update ok" nor the query's answer within the bound of the installation
    malformed,     // bytes that are not the exchange's came
};
const char *updateOutcomeText(UpdateOutcome outcome);

// How far an update has come, told as it goes.
enum class UpdateStep {
    sizeTaken,     // the size is one the board takes: the command is written
    waitingUpdate, // the board said "waiting update\n"
    sending,       // another piece of the package has gone out
    crcSent,       // the package and its CRC have gone out: the board checks and installs
};
struct UpdateProgress {
    UpdateStep step = UpdateStep::sizeTaken;
    size_t bytesSent = 0; // of the package
    size_t size = 0;      // the package's
    uint32_t crc = 0;     // CRC-32/MPEG-2 of the package, sent after it
};

struct UpdateOptions {
    // The pace of the transfer: at most this many bytes a second (11520
    // is 115200 baud 8N1); 0 for as fast as the line takes them.
    int bytesPerSecond = 11520;
    // Longest wait for the line to take one piece of the package: less
    // than the 10 s gap after which the board gives up.
    int stallMs = 5000;
    int waitingMs = 25000;          // "waiting update\n": the board turns networking off first (20 s)
    int installMs = 14 * 60 * 1000; // after the CRC: check, preparations, dpkg (10 min), sync (2 min)
    // Called at each step, and after each piece sent; may be empty.
    std::function<void(const UpdateProgress &)> progress;
};

struct UpdateResult {
    UpdateOutcome outcome = UpdateOutcome::lineFailed;
    size_t bytesSent = 0; // of the package
    std::string bytes;    // what the board sent
};

using DabFrame = std::array<uint8_t, dabFrameSize>;

class Controller {
public:
    // Default bounds.
    static constexpr int queryMs = bounds::queryMs;
    static constexpr int toolMs = bounds::toolMs;
    static constexpr int pingMs = bounds::pingMs;
    static constexpr int exportMs = bounds::exportMs;
    static constexpr int startDabMs = bounds::systemctlMs + bounds::startDabMs + 5000; // and a hung systemctl
    static constexpr int stopDabMs = bounds::stopDabMs;
    static constexpr int dabFrameMs = bounds::dabFrameMs;
    static constexpr int shellMs = bounds::shellMs;

    Controller() = default;
    // Opens the line (see SerialLine::open).
    bool open(const std::string &device, std::string *error) { return m_line.open(device, error); }
    SerialLine &line() { return m_line; }
    // What arrived before the calls that read it, and was not theirs.
    std::string takeUnasked();

    // "interface?": the port's address and netmask; notConnected when it is down.
    Result<InterfaceStatus> interfaceStatus(int timeoutMs = toolMs);
    // "interface=": refused for a part holding a zero byte, a line end, a
    // ";" or a word the daemon looks for in the whole argument ("dhcp",
    // "vlan_id=", "ethtool"), and for a static address or netmask that is
    // empty or holds a blank.
    Status setInterface(const InterfaceSetting &setting, int timeoutMs = toolMs);
    // "server?".
    Result<Server> server(int timeoutMs = queryMs);
    // "server=": the stream selection; refused for an unknown protocol word,
    // an address with a blank or a zero byte, a port outside 0 to 65535.
    Status setServer(const Server &server, int timeoutMs = queryMs);
    // "scancur": a new IP source from the selection, scanned in the background.
    Status scancur(int timeoutMs = queryMs);
    // "streaminfo?": the last SDT section; nothing without a source or before an SDT.
    Result<Section> streamInfo(int timeoutMs = queryMs);
    // "videostatus?": nothing without a source.
    Result<VideoStatus> videoStatus(int timeoutMs = queryMs);
    // "getnit?": the NIT sections; nothing without a source or a NIT.
    Result<std::vector<Section>> nit(int timeoutMs = queryMs);
    // "getpmt?": the PMT of the program last played; nothing before it came.
    Result<Section> pmt(int timeoutMs = queryMs);
    // "play=": decodes `program` (its program_number).
    Status play(unsigned program, int timeoutMs = queryMs);
    // "getiat?": the inter-arrival times in µs, oldest first; nothing when
    // there are none (usually the call that starts the measurement).
    Result<std::vector<long long>> interArrivalTimes(int timeoutMs = queryMs);
    // "getethernetmes?": the measurement of the last second.
    Result<Measurement> measurement(int timeoutMs = queryMs);
    // "ping": ping's standard output for `arguments` ("-c 3 10.254.40.1");
    // nothing when it printed nothing. A ping with "-c" or "-w" may run
    // 10 min on the board: give it a bound to match.
    Result<std::string> ping(const std::string &arguments, int timeoutMs = pingMs);
    // "version?" (and "!07_V_&" with `ebs`).
    Result<Version> version(bool ebs = false, int timeoutMs = queryMs);
    // "update": the package sent and installed; see UpdateOutcome.
    UpdateResult update(const std::string &package, const UpdateOptions &options = UpdateOptions());
    // "sendts": the active source's stream forwarded to the FPGA.
    Status sendTs(int timeoutMs = queryMs);
    // "t2miframe?": the last complete T2-MI packet (crcError when it does
    // not check); nothing unless the source decapsulates T2-MI.
    Result<T2miPacket> t2miFrame(int timeoutMs = queryMs);
    // "ipstatus?": what ifconfig and ethtool print for the port.
    Result<std::string> ipStatus(int timeoutMs = toolMs);
    // "!07_S_&": the FPGA's stream over PCIe as the source, scanned.
    Status scanFpga(int timeoutMs = queryMs);
    // "!0C_D_IX:": plays the service at position `number` - 1 (0 to 255).
    Status ebsPlay(unsigned number, int timeoutMs = queryMs);
    // "!0C_L_IX:": the service's name, "Service" and the number (0 to 255).
    Result<unsigned> ebsServiceName(unsigned number, int timeoutMs = queryMs);
    // "!07_A_&".
    Result<EbsStatus> ebsStatus(int timeoutMs = queryMs);
    // "!07_E_&".
    Result<EbsDecoder> ebsDecoder(int timeoutMs = queryMs);
    // "!16_O_AX:": answered, no level measured.
    Status ebsAudioLevel(int timeoutMs = queryMs);
    // "PVR_record", "PVR_stop", "PVR_scan".
    Status record(int timeoutMs = queryMs);
    Status stopRecorder(int timeoutMs = queryMs);
    Status scanRecording(int timeoutMs = queryMs);
    // "PVR_reclist": the recording's size in bytes (0: none).
    Result<long long> recordingSize(int timeoutMs = queryMs);
    // "PVR_export": returns when the export is over (the board says
    // "PVR_export_ok" before it, and holds the loop until it has ended).
    Status exportRecording(int timeoutMs = exportMs);
    // "START_DAB" and "STOP_DAB": return when the daemon has run them.
    Status startDab(int timeoutMs = startDabMs);
    Status stopDab(int timeoutMs = stopDabMs);
    // "dab": one frame, beginning with "dab" (refused otherwise), relayed
    // to the DAB application; its answer. noReply when it did not answer
    // (10 s) or the application is not running. The daemon reads the frame
    // through its read window: a 0x0A byte inside it may cut it there, and
    // the bytes after a zero byte inside it are also read as commands.
    Result<DabFrame> dabFrame(const DabFrame &frame, int timeoutMs = dabFrameMs);
    // "command:": runs `line` with the board's shell; returns when it has
    // ended (5 min at most). Refused for a line with a zero byte.
    Status shell(const std::string &line, int timeoutMs = shellMs);

    // Several commands in one read window, in order, the fence after them:
    // what they sent, as it came (nothing: Error::nothing). Refused when a
    // command holds a zero byte, is a "server?" (whose answer would pass for
    // the fence's: call server() for it), or the window would pass the
    // daemon's 640 bytes (the rest would be read as another window).
    Result<std::string> window(const std::vector<std::string> &commands, int timeoutMs = queryMs);

private:
    // Writes `commands` (and the fence when the form says so) as one
    // window and reads its reply; refused beyond the window's 640 bytes.
    Result<Done> exchange(const std::vector<std::string> &commands, const ReplyForm &form, int timeoutMs);
    Result<Done> exchange(const std::string &command, const ReplyForm &form, int timeoutMs)
    {
        return exchange(std::vector<std::string>{command}, form, timeoutMs);
    }
    Status silent(const std::string &command, int timeoutMs);
    // A reply that is always the same text.
    Status fixedText(const std::string &command, const char *reply, bool fenced, int timeoutMs);
    // The reply decoded by `decode`, which says false (malformed) or an Error.
    template <typename Value, typename Decode>
    static Result<Value> decoded(const Result<Done> &reply, Decode decode)
    {
        Result<Value> result;
        result.error = reply.error;
        result.bytes = reply.bytes;
        if (result.ok())
            result.error = errorOf(decode(result.bytes, &result.value));
        return result;
    }
    static Error errorOf(bool decoded) { return decoded ? Error::none : Error::malformed; }
    static Error errorOf(Error error) { return error; }

    SerialLine m_line;
    std::string m_unasked;
};

} // namespace z540ctl
