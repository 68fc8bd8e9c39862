#pragma once
// The daemon's command words, in the order it tries them (a command is the
// first word it begins with whose guard holds), with what each answers
// and what it changes on the board. Every word of the protocol is written
// here once.

#include <cstddef>

namespace z540ctl {

namespace words {
inline constexpr const char interfaceStatus[] = "interface?";
inline constexpr const char setInterface[] = "interface=";
inline constexpr const char server[] = "server?";
inline constexpr const char setServer[] = "server=";
inline constexpr const char scancur[] = "scancur";
inline constexpr const char streamInfo[] = "streaminfo?";
inline constexpr const char videoStatus[] = "videostatus?";
inline constexpr const char nit[] = "getnit?";
inline constexpr const char pmt[] = "getpmt?";
inline constexpr const char play[] = "play=";
inline constexpr const char interArrivalTimes[] = "getiat?";
inline constexpr const char measurement[] = "getethernetmes?";
inline constexpr const char ping[] = "ping";
inline constexpr const char version[] = "version?";
inline constexpr const char update[] = "update";
inline constexpr const char sendTs[] = "sendts";
inline constexpr const char t2miFrame[] = "t2miframe?";
inline constexpr const char ipStatus[] = "ipstatus?";
inline constexpr const char scanFpga[] = "!07_S_&";
inline constexpr const char ebsPlay[] = "!0C_D_IX:";
inline constexpr const char ebsServiceName[] = "!0C_L_IX:";
inline constexpr const char ebsStatus[] = "!07_A_&";
inline constexpr const char ebsDecoder[] = "!07_E_&";
inline constexpr const char ebsAudioLevel[] = "!16_O_AX:";
inline constexpr const char ebsVersion[] = "!07_V_&";
inline constexpr const char record[] = "PVR_record";
inline constexpr const char stopRecorder[] = "PVR_stop";
inline constexpr const char scanRecording[] = "PVR_scan";
inline constexpr const char recordingSize[] = "PVR_reclist";
inline constexpr const char exportRecording[] = "PVR_export";
inline constexpr const char startDab[] = "START_DAB";
inline constexpr const char stopDab[] = "STOP_DAB";
inline constexpr const char dabFrame[] = "dab";
inline constexpr const char shell[] = "command:";
} // namespace words

// The longest the daemon takes over a command before its reply begins, or
// before it reads the next command when it answers nothing.
namespace bounds {
inline constexpr int queryMs = 5000;                   // commands that return within milliseconds
inline constexpr int toolMs = 65000;                   // "interface=", "ipstatus?": three tools of 20 s
inline constexpr int pingMs = 35000;                   // a ping without a count or deadline: 30 s
inline constexpr int exportMs = 15 * 60 * 1000;        // "PVR_export": the whole export
inline constexpr int startDabMs = 45000;               // "START_DAB": up to 43 s of start and attempts
inline constexpr int systemctlMs = 5 * 60 * 1000;      // one systemctl of the compositor at most
inline constexpr int stopDabMs = 2 * systemctlMs + 10000; // killall and systemctl 5 min each at most
inline constexpr int dabFrameMs = 12000;               // the application's 10 s and the read window
inline constexpr int shellMs = 5 * 60 * 1000 + 10000;  // "command:": 5 min at most
} // namespace bounds

// Whether the daemon answers a command.
enum class Answer {
    replies,
    never,
    whenSource,    // only about a selected stream source
    whenMeasuring, // "getiat?": nothing measured yet when it starts the capture
};
// When the daemon takes a word at all.
enum class Guard { none, dabStopped, dabRunning };
// What a command changes on the board, as a set of bits.
enum Effect : unsigned {
    selectsSource = 1u << 0,
    removesSource = 1u << 1,
    startsMeasuring = 1u << 2,
    stopsMeasuring = 1u << 3, // or changes what is measured: the capture starts anew
    startsDab = 1u << 4,
    stopsDab = 1u << 5,
};

struct CommandWord {
    const char *word;
    Answer answer;
    unsigned effects;
    Guard guard;
    int boundMs = 0; // see bounds; 0: a query answered within milliseconds
};

extern const CommandWord commandWords[];
extern const size_t commandWordCount;

} // namespace z540ctl
