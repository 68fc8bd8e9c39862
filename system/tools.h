#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Runs a platform tool by name (found through PATH) without a shell: each
// argument reaches the program exactly as given. The tool runs in a
// process group of its own. Waits until it ends, or `timeLimitMs` passed,
// or the daemon stops: then its whole group (the tool and whatever it
// started there) is ended as a shell line's is, SIGTERM first and SIGKILL
// after a grace, and what it wrote so far is returned; one debug line
// says so. A tool that prints what it has when interrupted (ping's
// summary) is ended with SIGINT first instead.
struct ToolOutput {
    bool started = false;
    bool timedOut = false;
    std::string standardOutput;
    std::string standardError;
};
enum class ToolEnd { Terminate, Interrupt };
constexpr int toolTimeLimitMs = 20000;
// The start-up's own calls (networking on, the DHCP connection, the mixer
// levels) take well under a second; one that hangs must not keep the
// greeting back long.
constexpr int startupToolTimeLimitMs = 5000;
ToolOutput runTool(const std::string &program, const std::vector<std::string> &arguments,
                   int timeLimitMs = toolTimeLimitMs, ToolEnd end = ToolEnd::Terminate);

// Runs a command line through the shell ("/bin/sh -c"), in a process group
// of its own, and waits until the shell ends, at most `timeLimitMs`: then
// the whole group (the shell and whatever it started in the foreground or
// background) is ended, SIGTERM first and SIGKILL after a grace, and one
// debug line says so. A stop of the daemon ends it the same way at once.
// With `keepOutput` its standard output and error are read (and passed on
// to the daemon's standard output, where they went before) so that the
// end of them can be told; otherwise it writes where the daemon writes.
struct ShellOutcome {
    bool started = false;
    bool ended = false;        // by the time limit or a stop of the daemon
    int exitStatus = -1;       // the shell's, when it exited by itself
    std::string outputEnd;     // with keepOutput: the last bytes it wrote
};
ShellOutcome runShell(const std::string &commandLine, int timeLimitMs, bool keepOutput = false);

// Splits a command line into words at blanks and line ends, dropping
// empty words, so "ping -c 1 host\r\n" gives ping, -c, 1, host.
std::vector<std::string> splitWords(const std::string &line);

// Text up to the first NUL byte, as the tools' output is read.
std::string textUpToNul(const std::string &bytes);

// Removes every "\n" and "\r" from `text`.
void removeLineEnds(std::string *text);

// Reads a decimal number at the start of `text` the way std::stoi does
// (leading white space, an optional sign, digits up to the first other
// character), without throwing. False, and `value` untouched, when there
// is no digit or the number does not fit in 32 bits.
bool readLeadingInt(const std::string &text, int32_t *value);

// A decimal number of 1 to `maxDigits` digits, no sign, no blank, at most
// `maxValue`.
bool isDecimalUpTo(const std::string &text, size_t maxDigits, long maxValue);

// A dotted IPv4 address: four decimal numbers 0-255 of 1 to 3 digits,
// nothing else. What the stream's address must be before it reaches a
// tool's arguments, a capture filter or the UDP element.
bool isDottedIpv4(const std::string &text);
