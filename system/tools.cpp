#include "tools.h"

#include "stopsignal.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QProcess>
#include <QStringList>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// How long an interrupted tool may take to print its last words and end.
constexpr int interruptGraceMs = 2000;
// How often a wait for a program looks at the clock and the stop request.
constexpr int waitSliceMs = 20;
// How much of a shell line's output is kept for its caller.
constexpr size_t keptOutputBytes = 4096;

// A tool's process, made the leader of a process group of its own before
// its program runs: whatever it starts is in that group too, and ends
// with it.
class GroupLeader : public QProcess {
protected:
    void setupChildProcess() override { setpgid(0, 0); }
};

// Ends the process group of a tool that is still running: `firstSignal`,
// and once the tool has ended, or after a grace, SIGKILL for whatever is
// left of its group (the tool included).
void endToolGroup(QProcess *process, int firstSignal)
{
    const pid_t group = static_cast<pid_t>(process->processId());
    if (group <= 0)
        return; // it has ended meanwhile (and -0 would be the daemon's own group)
    kill(-group, firstSignal);
    process->waitForFinished(interruptGraceMs);
    kill(-group, SIGKILL);
    if (process->state() != QProcess::NotRunning)
        process->waitForFinished(interruptGraceMs);
}

// Waits for the process to end, up to `timeLimitMs` or a stop of the
// daemon; true when it ended by itself.
bool waitForProcess(QProcess *process, int timeLimitMs)
{
    QElapsedTimer waited;
    waited.start();
    while (!stopRequested()) {
        const qint64 left = timeLimitMs - waited.elapsed();
        if (left <= 0)
            return false;
        if (process->waitForFinished(static_cast<int>(std::min<qint64>(left, waitSliceMs))))
            return true;
        if (process->state() == QProcess::NotRunning)
            return true;
    }
    return false;
}

// Reaps the shell `pid` if it has ended; true then, with its status.
bool reaped(pid_t pid, int *status)
{
    pid_t result;
    do
        result = waitpid(pid, status, WNOHANG);
    while (result == -1 && errno == EINTR);
    if (result == -1 && errno == ECHILD) {
        *status = -1; // reaped elsewhere: how it ended is unknown
        return true;
    }
    return result == pid;
}

// Reads what is waiting on `*fd` into `kept` (its end only) and passes it
// on to standard output; waits up to `waitMs` for the first of it. At the
// end of the output `*fd` is closed and set to -1; without it, just waits.
void takeOutput(int *fd, int waitMs, std::string *kept)
{
    if (*fd == -1) {
        struct timespec pause {waitMs / 1000, (waitMs % 1000) * 1000000L};
        nanosleep(&pause, nullptr);
        return;
    }
    struct pollfd readable {*fd, POLLIN, 0};
    if (poll(&readable, 1, waitMs) <= 0)
        return;
    char chunk[4096];
    ssize_t count;
    while ((count = read(*fd, chunk, sizeof chunk)) > 0) {
        ssize_t passed = write(STDOUT_FILENO, chunk, static_cast<size_t>(count));
        (void)passed;
        kept->append(chunk, static_cast<size_t>(count));
        if (kept->size() > keptOutputBytes)
            kept->erase(0, kept->size() - keptOutputBytes);
    }
    if (count == 0 || (errno != EAGAIN && errno != EINTR)) {
        close(*fd);
        *fd = -1;
    }
}

// Ends the process group of the shell `pid`: SIGTERM, and after a grace
// SIGKILL for the shell and whatever is left of its group. The shell is
// reaped unless it cannot even be killed (a process stuck in the kernel).
void endGroup(pid_t pid, int *outputFd, std::string *kept)
{
    int status = 0;
    kill(-pid, SIGTERM);
    QElapsedTimer grace;
    grace.start();
    bool gone = false;
    while (!(gone = reaped(pid, &status)) && grace.elapsed() < interruptGraceMs)
        takeOutput(outputFd, waitSliceMs, kept);
    kill(-pid, SIGKILL);
    grace.restart();
    while (!gone && grace.elapsed() < interruptGraceMs) {
        takeOutput(outputFd, waitSliceMs, kept);
        gone = reaped(pid, &status);
    }
}

// The debug line of a program that did not end by itself: `what` was
// ended at its bound of `timeLimitMs`, or because the daemon stops.
void sayEnded(const std::string &what, int timeLimitMs)
{
    if (stopRequested())
        qDebug().nospace() << what.c_str() << " ended: the daemon is stopping";
    else
        qDebug().nospace() << what.c_str() << " still running after " << timeLimitMs << " ms: ended";
}

} // namespace

ToolOutput runTool(const std::string &program, const std::vector<std::string> &arguments, int timeLimitMs,
                   ToolEnd end)
{
    QStringList argumentList;
    for (const std::string &argument : arguments)
        argumentList << QString::fromStdString(argument);

    GroupLeader process;
    process.start(QString::fromStdString(program), argumentList);
    ToolOutput output;
    output.started = process.waitForStarted(timeLimitMs);
    if (!output.started) {
        process.kill();
        process.waitForFinished(1000);
        qDebug().nospace() << "Could not start " << program.c_str() << ": "
                           << process.errorString().toUtf8().constData();
        return output;
    }
    process.closeWriteChannel();
    if (!waitForProcess(&process, timeLimitMs)) {
        output.timedOut = true;
        sayEnded(program, timeLimitMs);
        endToolGroup(&process, end == ToolEnd::Interrupt ? SIGINT : SIGTERM);
    }
    output.standardOutput = process.readAllStandardOutput().toStdString();
    output.standardError = process.readAllStandardError().toStdString();
    if (!output.timedOut && (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)) {
        const QString errorText = QString::fromStdString(textUpToNul(output.standardError)).trimmed();
        qDebug().nospace() << program.c_str() << " failed (exit " << process.exitCode()
                           << "): " << errorText.toUtf8().constData();
    }
    return output;
}

ShellOutcome runShell(const std::string &commandLine, int timeLimitMs, bool keepOutput)
{
    ShellOutcome outcome;
    int output[2] = {-1, -1};
    if (keepOutput && pipe2(output, O_CLOEXEC) != 0)
        output[0] = output[1] = -1;
    // Everything the child needs is made before the fork: after it, in a
    // process with threads, only async-signal-safe calls are allowed.
    const char *const argv[] = {"sh", "-c", commandLine.c_str(), nullptr};
    sigset_t noSignals;
    sigemptyset(&noSignals);
    // The shell gets the broken-pipe signal's default action whatever the
    // daemon's is: a QProcess that forks for its child set-up (the tools'
    // process groups) leaves it ignored in the daemon.
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        sigaction(SIGPIPE, &defaultAction, nullptr);
        sigprocmask(SIG_SETMASK, &noSignals, nullptr);
        if (output[1] != -1) {
            dup2(output[1], STDOUT_FILENO);
            dup2(output[1], STDERR_FILENO);
        }
        execv("/bin/sh", const_cast<char *const *>(argv));
        _exit(127);
    }
    if (output[1] != -1)
        close(output[1]);
    if (pid == -1) {
        if (output[0] != -1)
            close(output[0]);
        qDebug().nospace() << "Could not start the shell for " << commandLine.c_str();
        return outcome;
    }
    outcome.started = true;
    // Set here too: a signal to the group must not miss a child that has not run yet.
    setpgid(pid, pid);
    if (output[0] != -1)
        fcntl(output[0], F_SETFL, O_NONBLOCK);

    int status = 0;
    bool exited = false;
    QElapsedTimer waited;
    waited.start();
    while (!(exited = reaped(pid, &status)) && !stopRequested() && waited.elapsed() < timeLimitMs)
        takeOutput(&output[0], waitSliceMs, &outcome.outputEnd);
    if (!exited) {
        outcome.ended = true;
        sayEnded(commandLine, timeLimitMs);
        endGroup(pid, &output[0], &outcome.outputEnd);
    }
    if (output[0] != -1) {
        takeOutput(&output[0], 0, &outcome.outputEnd);
        if (output[0] != -1)
            close(output[0]);
    }
    if (exited && !outcome.ended && WIFEXITED(status))
        outcome.exitStatus = WEXITSTATUS(status);
    return outcome;
}

std::vector<std::string> splitWords(const std::string &line)
{
    std::vector<std::string> words;
    std::string word;
    for (char c : line) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (!word.empty())
                words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty())
        words.push_back(word);
    return words;
}

std::string textUpToNul(const std::string &bytes)
{
    return bytes.substr(0, bytes.find('\0'));
}

void removeLineEnds(std::string *text)
{
    std::string kept;
    for (char c : *text)
        if (c != '\n' && c != '\r')
            kept += c;
    *text = kept;
}

bool readLeadingInt(const std::string &text, int32_t *value)
{
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i])))
        return false;
    long long magnitude = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        magnitude = magnitude * 10 + (text[i] - '0');
        if (magnitude > static_cast<long long>(INT32_MAX) + 1)
            return false;
    }
    const long long number = negative ? -magnitude : magnitude;
    if (number > INT32_MAX || number < INT32_MIN)
        return false;
    *value = static_cast<int32_t>(number);
    return true;
}

bool isDecimalUpTo(const std::string &text, size_t maxDigits, long maxValue)
{
    if (text.empty() || text.size() > maxDigits)
        return false;
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    return value <= maxValue;
}

bool isDottedIpv4(const std::string &text)
{
    size_t from = 0;
    for (int field = 0; field < 4; ++field) {
        const size_t dot = text.find('.', from);
        const bool last = field == 3;
        if (last != (dot == std::string::npos))
            return false;
        const std::string part = text.substr(from, last ? std::string::npos : dot - from);
        if (!isDecimalUpTo(part, 3, 255))
            return false;
        from = dot + 1;
    }
    return true;
}
