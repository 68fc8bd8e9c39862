// z540-console: the integrator's console on the board's command line.
// Each typed line is one read window of the daemon (commands separated by
// ";"); each reply is shown decoded by the command that asked for it.

#include "client/commandwords.h"
#include "client/controller.h"
#include "client/replies.h"
#include "tools/decode.h"
#include "tools/gstmessages.h"
#include "tools/json.h"
#include "tools/plot.h"
#include "tools/replyfields.h"
#include "tools/serialline.h"
#include "tools/session.h"
#include "tools/sidereports.h"

#include <readline/history.h>
#include <readline/readline.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <istream>
#include <getopt.h>
#include <memory>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char *const usage =
    "usage: z540-console [--script FILE] [--wait MS] [--reply-ms MS] [--json] [--log FILE]\n"
    "                    [--plot FILE.png] [--side NAME=DEVICE] [--debug show|hide|FILE] DEVICE\n"
    "       z540-console --version | --help\n"
    "Talks to the board's command line on the serial device DEVICE (115200 8N1 raw).\n"
    "A line holds one command, or several separated by \";\" that go out as one read\n"
    "window with a zero byte between them (\"\\;\" is a \";\" of the command itself;\n"
    "\\0 \\r \\n \\\\ \\xHH send those bytes). Replies are shown decoded; where the\n"
    "daemon answers nothing by design the console says why instead of waiting.\n"
    "\n"
    "  --script FILE    run the commands of FILE, one line each, and end: a line\n"
    "                   \"COMMAND => TEXT\" is sent again until its decoded reply\n"
    "                   contains TEXT, for up to --wait ms; lines beginning with #\n"
    "                   are comments and \"sleep MS\" pauses. Exits 1 when a reply\n"
    "                   times out or a TEXT is not seen.\n"
    "  --wait MS        how long a script line waits for its TEXT (default 20000)\n"
    "  --reply-ms MS    how long a reply that is due may take to begin (default 3000)\n"
    "  --plot FILE.png  draw the inter-arrival times of each \"getiat?\" reply: the\n"
    "                   first to FILE.png, the next ones to FILE-2.png, FILE-3.png...\n"
    "  --side NAME=DEV  show what arrives on DEV (the debug port, for instance) apart,\n"
    "                   each report after \"NAME: \", a burst of repeats folded into\n"
    "                   one line (\"REPORT x 312\"); may be given more than once\n"
    "  --debug MODE     what the side lines show: \"show\" (the default, after the\n"
    "                   replies), \"hide\", or a FILE they are appended to, every\n"
    "                   report unfolded, and nothing on the screen\n"
    "  --json           one JSON object a line instead of the text: one per exchange\n"
    "                   (\"commands\", the bytes \"sent\" and the \"reply\" in hex, its\n"
    "                   \"decoded\" text and \"fields\", the \"ms\" it took), one per side\n"
    "                   report, unasked bytes and failed script line; without --script\n"
    "                   the commands come from standard input, one line each, as in a script\n"
    "  --log FILE       append every exchange and side report to FILE, one line each\n"
    "                   after its time (\"[2027-01-02T01:30:52.123] \")\n"
    "A line \"update FILE\" sends the Debian package FILE as a software update and\n"
    "shows each step (\"update SIZE\" with a number is sent to the daemon as it is).\n"
    "\n"
    "  --version        the console's version\n"
    "  --help           this text\n";

constexpr const char *expectationMark = " => ";
constexpr int retryPauseMs = 500;
constexpr const char *sleepWord = "sleep ";
constexpr const char *sideModeShow = "show";
constexpr const char *sideModeHide = "hide";

volatile sig_atomic_t stopRequested = 0;
void requestStop(int) { stopRequested = 1; }

long long nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string joined(const std::vector<std::string> &parts, const char *separator)
{
    std::string out;
    for (const std::string &part : parts)
        out += (out.empty() ? "" : separator) + part;
    return out;
}

// The local time with milliseconds, as ISO 8601 writes it.
std::string isoTime()
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const long long ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[40];
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    std::snprintf(text + length, sizeof text - length, ".%03lld", ms);
    return text;
}

// Bytes on one line: the printable ones as they are, the others escaped.
std::string oneLine(const std::string &bytes)
{
    std::string out;
    for (const char byte : bytes) {
        const unsigned char c = static_cast<unsigned char>(byte);
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\\')
            out += "\\\\";
        else if (std::isprint(c))
            out += byte;
        else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
    }
    return out;
}

std::string clockTime()
{
    const std::time_t now = std::time(nullptr);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", std::localtime(&now));
    return text;
}

struct Side {
    std::string name;
    std::unique_ptr<SerialLine> line;
    SideReports reports;
    ReportFolder folder;
};

struct Console {
    z540ctl::Controller controller;
    SerialLine &serial = controller.line();
    std::vector<Side> sides;
    SerialLine::Timing timing;
    Session session;
    std::string plotPath;
    int plotsWritten = 0;
    bool sidesOnScreen = true; // folded
    FILE *sideLog = nullptr; // every report of the side lines, unfolded
    bool interactive = false;
    bool json = false;      // JSON objects on standard output instead of the text
    FILE *log = nullptr;    // every exchange and side report, one line each

    void emit(JsonObject object)
    {
        std::fputs((object.add("time", isoTime()).text() + "\n").c_str(), stdout);
        std::fflush(stdout);
    }
    void logLine(const std::string &text)
    {
        if (!log)
            return;
        std::fprintf(log, "[%s] %s\n", isoTime().c_str(), text.c_str());
        std::fflush(log);
    }
    // A script line that failed, and why.
    void failed(const std::string &line, const std::string &why)
    {
        if (json)
            emit(JsonObject().add("type", "failed").add("line", line).add("why", why));
        print("FAILED: " + why + "\n");
        logLine("FAILED: " + line + ": " + why);
    }

    // Prints text without breaking the line being edited.
    void print(const std::string &text)
    {
        if (text.empty() || json)
            return;
        if (interactive)
            rl_clear_visible_line();
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
        if (interactive) {
            rl_on_new_line();
            rl_redisplay();
        }
    }

    // Reads what arrived on the side lines into their reports: each one
    // to the log, and into the burst shown later.
    void collectSides(bool end = false)
    {
        const long long now = nowMs();
        for (Side &side : sides) {
            std::vector<std::string> reports = side.reports.take(side.line->readAvailable(), now);
            if (end)
                for (std::string &report : side.reports.finish())
                    reports.push_back(std::move(report));
            for (std::string &report : reports) {
                report = withGstMessageName(report);
                if (sideLog)
                    std::fprintf(sideLog, "%s: %s\n", side.name.c_str(), report.c_str());
                logLine(side.name + ": " + report);
                if (json)
                    emit(JsonObject().add("type", "side").add("side", side.name).add("report", report));
                if (sidesOnScreen)
                    side.folder.add(report, now);
            }
        }
        if (sideLog)
            std::fflush(sideLog);
    }

    // Shows the bursts of the side lines that have ended. Called between
    // exchanges only, so that no side line comes between a reply's lines.
    void showSideLines(bool end = false)
    {
        collectSides(end);
        std::string text;
        for (Side &side : sides)
            for (const std::string &line : side.folder.lines(nowMs(), end))
                text += side.name + ": " + line + "\n";
        print(text);
    }

    // Text that came when no reply was awaited; a greeting tells that the
    // daemon has started again.
    std::string unasked(const std::string &bytes)
    {
        if (bytes.empty())
            return "";
        if (bytes.find(z540ctl::greeting) != std::string::npos)
            session.restarted();
        logLine("unasked: " + oneLine(bytes));
        if (json)
            emit(JsonObject().add("type", "unasked").add("reply", hexOf(bytes)).add("decoded", decode::raw(bytes)));
        return "unasked: " + decode::raw(bytes);
    }

    // The stream "getiat?" measures, as the daemon's "server?" names it.
    std::string measuredStream()
    {
        const std::string asked = "server?";
        session.sent(asked);
        return iatplot::streamOf(serial.exchange({asked}, true, timing));
    }

    // The plot of a "getiat?" reply, and what the console says of it.
    std::string plot(const std::string &bytes)
    {
        std::vector<long long> values;
        if (plotPath.empty() || !decode::parseIats(bytes, &values))
            return "";
        const std::string path = iatplot::numberedPath(plotPath, ++plotsWritten);
        const bool replacing = access(path.c_str(), F_OK) == 0;
        std::string error;
        if (!iatplot::write(values, measuredStream(), "\"getiat?\" at " + clockTime(), path, &error))
            return error + "\n";
        return "plot written to " + path + (replacing ? " (it replaced the file that was there)" : "") + "\n";
    }

    // One step of an update: on the screen, in the log and as JSON.
    void updateStep(const std::string &step, const std::string &text, const z540ctl::UpdateProgress &progress)
    {
        print("update: " + text + "\n");
        logLine("update: " + text);
        if (json)
            emit(JsonObject()
                     .add("type", "update")
                     .add("step", step)
                     .add("bytesSent", (long long)progress.bytesSent)
                     .add("size", (long long)progress.size)
                     .add("text", text));
    }

    // Sends the package in the file at `path` as an update and shows its
    // steps, the bytes sent at most once a second; false unless installed.
    bool update(const std::string &path)
    {
        z540ctl::UpdateProgress start;
        std::ifstream file(path, std::ios::binary);
        std::string package((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (!file.good() && !file.eof()) {
            updateStep("outcome", "cannot read " + path, start);
            return false;
        }
        start.size = package.size();
        updateStep("package", path + ": " + std::to_string(package.size()) + " bytes", start);
        long long lastShownMs = 0;
        z540ctl::UpdateOptions options;
        options.progress = [&](const z540ctl::UpdateProgress &progress) {
            const std::string sent = std::to_string(progress.bytesSent) + " of " + std::to_string(progress.size) +
                                     " bytes sent";
            switch (progress.step) {
            case z540ctl::UpdateStep::sizeTaken:
                updateStep("sizeTaken", "size taken, waiting for the board", progress);
                break;
            case z540ctl::UpdateStep::waitingUpdate:
                lastShownMs = nowMs();
                updateStep("waitingUpdate", "\"waiting update\": sending", progress);
                break;
            case z540ctl::UpdateStep::sending:
                if (nowMs() - lastShownMs < 1000)
                    break;
                lastShownMs = nowMs();
                updateStep("sending", sent + " (" + std::to_string(progress.bytesSent * 100 / progress.size) + " %)",
                           progress);
                break;
            case z540ctl::UpdateStep::crcSent: {
                char crc[16];
                std::snprintf(crc, sizeof crc, "0x%08x", unsigned(progress.crc));
                updateStep("crcSent", sent + ", CRC " + crc + " sent: the board checks and installs", progress);
                break;
            }
            }
            showSideLines();
        };
        print(unasked(serial.readAvailable()));
        const z540ctl::UpdateResult result = controller.update(package, options);
        z540ctl::UpdateProgress end = start;
        end.bytesSent = result.bytesSent;
        updateStep("outcome", z540ctl::updateOutcomeText(result.outcome), end);
        return result.outcome == z540ctl::UpdateOutcome::installed;
    }

    // Until when the daemon may still be running the commands of a line
    // that answered nothing ("START_DAB" holds its loop up to 45 s).
    long long busyUntilMs = 0;

    // Sends one line's commands and returns the reply decoded; `answered`
    // tells whether a reply that was due came. A reply is waited for as
    // long as the daemon may take over the commands before it and its own.
    std::string run(const std::vector<std::string> &commands, bool *answered)
    {
        std::string text = unasked(serial.readAvailable());
        std::string asking;
        std::vector<std::string> whyNone;
        long long waitMs = std::max(0LL, busyUntilMs - nowMs());
        for (const std::string &command : commands) {
            const std::string why = session.whyNoReply(command);
            const int boundMs = session.boundMs(command);
            if (asking.empty())
                waitMs += why.empty() && !boundMs ? timing.firstByteMs : boundMs;
            if (!why.empty())
                whyNone.push_back(why);
            else if (asking.empty())
                asking = command;
            session.sent(command);
        }
        SerialLine::Timing lineTiming = timing;
        lineTiming.firstByteMs = int(std::min<long long>(waitMs, INT_MAX / 2));
        lineTiming.maxMs = lineTiming.firstByteMs + timing.maxMs;
        const long long sentMs = nowMs();
        const std::string bytes = serial.exchange(commands, !asking.empty(), lineTiming);
        const long long tookMs = nowMs() - sentMs;
        busyUntilMs = asking.empty() ? sentMs + waitMs : 0;
        *answered = asking.empty() || !bytes.empty();
        std::string shown;
        std::string decodeAs = asking;
        if (bytes.empty()) {
            shown = asking.empty() ? "no reply (expected: " + joined(whyNone, "; ") + ")\n"
                                   : "(no reply within " + std::to_string(lineTiming.firstByteMs) + " ms)\n";
        } else {
            // A reply where none was due is shown as the reply of the first
            // command that can have one.
            for (const std::string &command : commands)
                if (decodeAs.empty() && Session::mayReply(command))
                    decodeAs = command;
            shown = decode::reply(decodeAs, bytes);
            if (decodeAs.rfind(z540ctl::words::interArrivalTimes, 0) == 0)
                shown += plot(bytes);
        }
        logLine("> " + oneLine(joined(commands, ";")) + " | " + oneLine(bytes) + " (" + std::to_string(tookMs) +
                " ms)");
        if (json)
            emit(JsonObject()
                     .add("type", "exchange")
                     .add("commands", commands)
                     .add("sent", hexOf(windowOf(commands)))
                     .add("replyDue", !asking.empty())
                     .add("answered", !bytes.empty())
                     .add("reply", hexOf(bytes))
                     .add("decoded", shown)
                     .add("fields", bytes.empty() ? JsonObject() : replyFields(decodeAs, bytes))
                     .add("ms", tookMs));
        return text + shown;
    }
};

// The package's path when `line` is the console's "update FILE" (the
// daemon's own "update SIZE" has a number).
bool isUpdateLine(const std::string &line, std::string *path)
{
    const std::string word = std::string(z540ctl::words::update) + " ";
    if (line.rfind(word, 0) != 0)
        return false;
    const size_t first = line.find_first_not_of(' ', word.size());
    if (first == std::string::npos)
        return false;
    *path = line.substr(first, line.find_last_not_of(" \r") - first + 1);
    return path->find_first_not_of("0123456789") != std::string::npos;
}

// The interactive session keeps this many of the last lines typed.
constexpr int historyLinesKept = 1000;

std::string historyFile()
{
    const char *home = std::getenv("HOME");
    return home && *home ? std::string(home) + "/.z540-console_history" : std::string();
}

Console *interactiveConsole = nullptr;
bool endOfInput = false;

void onLine(char *typed)
{
    if (!typed) {
        endOfInput = true;
        return;
    }
    const std::string line = typed;
    std::free(typed);
    std::string package;
    if (isUpdateLine(line, &package)) {
        add_history(line.c_str());
        interactiveConsole->interactive = false;
        interactiveConsole->update(package);
        interactiveConsole->showSideLines();
        interactiveConsole->interactive = true;
        return;
    }
    const std::vector<std::string> commands = splitCommands(line);
    if (commands.empty())
        return;
    add_history(line.c_str());
    bool answered = false;
    // Readline puts up a fresh prompt once this returns: print plainly.
    interactiveConsole->interactive = false;
    interactiveConsole->print(interactiveConsole->run(commands, &answered));
    interactiveConsole->showSideLines();
    interactiveConsole->interactive = true;
}

int runInteractive(Console &console)
{
    console.interactive = true;
    interactiveConsole = &console;
    const std::string history = historyFile();
    if (!history.empty())
        read_history(history.c_str());
    stifle_history(historyLinesKept);
    rl_catch_signals = 0;
    rl_callback_handler_install("z540> ", onLine);
    while (!endOfInput && !stopRequested) {
        std::vector<pollfd> fds{{STDIN_FILENO, POLLIN, 0}, {console.serial.fd(), POLLIN, 0}};
        for (const Side &side : console.sides)
            fds.push_back({side.line->fd(), POLLIN, 0});
        if (poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR)
            break;
        if (fds[0].revents & (POLLIN | POLLHUP))
            rl_callback_read_char();
        if (fds[1].revents & POLLIN) {
            std::string unasked = console.serial.readAvailable();
            if (!unasked.empty())
                unasked += console.serial.read(console.timing.quietMs, console.timing.quietMs, console.timing.maxMs);
            console.print(console.unasked(unasked));
        }
        console.showSideLines();
    }
    console.showSideLines(true);
    rl_callback_handler_remove();
    std::printf("\n");
    if (!history.empty())
        write_history(history.c_str());
    return 0;
}

bool parseMs(const char *text, int *value)
{
    char *end = nullptr;
    errno = 0;
    const long parsed = std::strtol(text, &end, 10);
    if (errno || end == text || *end || parsed < 0 || parsed > 3600000)
        return false;
    *value = int(parsed);
    return true;
}

int runScript(Console &console, std::istream &script, int waitMs)
{
    int failures = 0;
    std::string line;
    while (std::getline(script, line) && !stopRequested) {
        if (line.find_first_not_of(" \t\r") == std::string::npos || line[line.find_first_not_of(" \t")] == '#')
            continue;
        std::string expectation;
        const size_t mark = line.find(expectationMark);
        if (mark != std::string::npos) {
            expectation = line.substr(mark + std::strlen(expectationMark));
            while (!expectation.empty() && (expectation.back() == '\r' || expectation.back() == ' '))
                expectation.pop_back();
            line.erase(mark);
        }
        if (line.rfind(sleepWord, 0) == 0) {
            int pauseMs = 0;
            if (!parseMs(line.c_str() + std::strlen(sleepWord), &pauseMs)) {
                console.failed(line, "not a pause: " + line);
                ++failures;
                continue;
            }
            for (long long until = nowMs() + pauseMs; nowMs() < until && !stopRequested;) {
                console.showSideLines();
                std::this_thread::sleep_for(std::chrono::milliseconds(std::min(100LL, until - nowMs() + 1)));
            }
            continue;
        }
        std::string package;
        if (isUpdateLine(line, &package)) {
            console.print("> " + line + "\n");
            if (!console.update(package)) {
                console.failed(line, "the package was not installed");
                ++failures;
            }
            console.showSideLines();
            continue;
        }
        const std::vector<std::string> commands = splitCommands(line);
        console.print("> " + line + "\n");
        const long long deadline = nowMs() + waitMs;
        bool answered = false;
        std::string text = console.run(commands, &answered);
        while (!expectation.empty() && text.find(expectation) == std::string::npos && nowMs() < deadline &&
               !stopRequested) {
            console.collectSides();
            std::this_thread::sleep_for(std::chrono::milliseconds(retryPauseMs));
            text = console.run(commands, &answered);
        }
        console.print(text);
        if (!answered) {
            console.failed(line, "the reply timed out");
            ++failures;
        } else if (!expectation.empty() && text.find(expectation) == std::string::npos) {
            console.failed(line, "\"" + expectation + "\" not seen within " + std::to_string(waitMs) + " ms");
            ++failures;
        }
        console.showSideLines();
    }
    console.showSideLines(true);
    if (failures)
        console.print(std::to_string(failures) + " script line(s) failed\n");
    return failures ? 1 : 0;
}

int runScript(Console &console, const std::string &path, int waitMs)
{
    std::ifstream script(path);
    if (!script) {
        std::fprintf(stderr, "z540-console: cannot read the script %s\n", path.c_str());
        return 2;
    }
    return runScript(console, script, waitMs);
}

} // namespace

int main(int argc, char **argv)
{
    enum { optScript = 1, optPlot, optSide, optDebug, optWait, optReplyMs, optJson, optLog, optVersion, optHelp };
    const option options[] = {{"script", required_argument, nullptr, optScript},
                              {"plot", required_argument, nullptr, optPlot},
                              {"side", required_argument, nullptr, optSide},
                              {"debug", required_argument, nullptr, optDebug},
                              {"wait", required_argument, nullptr, optWait},
                              {"reply-ms", required_argument, nullptr, optReplyMs},
                              {"json", no_argument, nullptr, optJson},
                              {"log", required_argument, nullptr, optLog},
                              {"version", no_argument, nullptr, optVersion},
                              {"help", no_argument, nullptr, optHelp},
                              {nullptr, 0, nullptr, 0}};
    Console console;
    std::string scriptPath;
    std::vector<std::pair<std::string, std::string>> sideDevices;
    std::string sideMode = sideModeShow;
    int waitMs = 20000;
    int option;
    while ((option = getopt_long(argc, argv, "", options, nullptr)) != -1) {
        switch (option) {
        case optScript: scriptPath = optarg; break;
        case optPlot: console.plotPath = optarg; break;
        case optSide: {
            const std::string value = optarg;
            const size_t equals = value.find('=');
            if (equals == std::string::npos || equals == 0 || equals + 1 == value.size()) {
                std::fprintf(stderr, "z540-console: --side wants NAME=DEVICE, not %s\n", optarg);
                return 2;
            }
            sideDevices.emplace_back(value.substr(0, equals), value.substr(equals + 1));
            break;
        }
        case optDebug: sideMode = optarg; break;
        case optJson: console.json = true; break;
        case optLog:
            console.log = std::fopen(optarg, "a");
            if (!console.log) {
                std::fprintf(stderr, "z540-console: %s: %s\n", optarg, std::strerror(errno));
                return 2;
            }
            break;
        case optWait:
        case optReplyMs:
            if (!parseMs(optarg, option == optWait ? &waitMs : &console.timing.firstByteMs)) {
                std::fprintf(stderr, "z540-console: not a number of milliseconds: %s\n", optarg);
                return 2;
            }
            break;
        case optHelp: std::fputs(usage, stdout); return 0;
        case optVersion: std::printf("z540-console %s\n", Z540_VERSION); return 0;
        default: std::fputs(usage, stderr); return 2;
        }
    }
    if (optind + 1 != argc) {
        std::fputs(usage, stderr);
        return 2;
    }

    std::string error;
    if (!console.serial.open(argv[optind], &error)) {
        std::fprintf(stderr, "z540-console: %s\n", error.c_str());
        return 2;
    }
    for (const auto &[name, device] : sideDevices) {
        Side side{name, std::make_unique<SerialLine>(), {}, {}};
        if (!side.line->open(device, &error)) {
            std::fprintf(stderr, "z540-console: %s\n", error.c_str());
            return 2;
        }
        console.sides.push_back(std::move(side));
    }
    console.sidesOnScreen = sideMode == sideModeShow;
    if (sideMode != sideModeShow && sideMode != sideModeHide) {
        console.sideLog = std::fopen(sideMode.c_str(), "a");
        if (!console.sideLog) {
            std::fprintf(stderr, "z540-console: %s: %s\n", sideMode.c_str(), std::strerror(errno));
            return 2;
        }
        console.print("the side lines go to " + sideMode + "\n");
    }
    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);
    std::signal(SIGPIPE, SIG_IGN);
    const int status = !scriptPath.empty() ? runScript(console, scriptPath, waitMs)
                       : console.json      ? runScript(console, std::cin, waitMs)
                                           : runInteractive(console);
    if (console.sideLog)
        std::fclose(console.sideLog);
    if (console.log)
        std::fclose(console.log);
    return status;
}
