#include "tools.h"

#include <QDebug>
#include <QProcess>
#include <QStringList>

#include <cctype>
#include <csignal>
#include <sys/types.h>

namespace {

// How long an interrupted tool may take to print its last words and end.
constexpr int interruptGraceMs = 2000;

} // namespace

ToolOutput runTool(const std::string &program, const std::vector<std::string> &arguments, int timeLimitMs)
{
    QStringList argumentList;
    for (const std::string &argument : arguments)
        argumentList << QString::fromStdString(argument);

    QProcess process;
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
    if (!process.waitForFinished(timeLimitMs)) {
        output.timedOut = true;
        qDebug().nospace() << program.c_str() << " still running after " << timeLimitMs << " ms: ended";
        ::kill(static_cast<pid_t>(process.processId()), SIGINT);
        if (!process.waitForFinished(interruptGraceMs)) {
            process.kill();
            process.waitForFinished(interruptGraceMs);
        }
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
