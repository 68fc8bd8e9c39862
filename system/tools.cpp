#include "tools.h"

#include <QProcess>
#include <QStringList>

ToolOutput runTool(const std::string &program, const std::vector<std::string> &arguments)
{
    QStringList argumentList;
    for (const std::string &argument : arguments)
        argumentList << QString::fromStdString(argument);

    QProcess process;
    process.start(QString::fromStdString(program), argumentList);
    ToolOutput output;
    output.started = process.waitForStarted(-1);
    if (!output.started)
        return output;
    process.closeWriteChannel();
    process.waitForFinished(-1);
    output.standardOutput = process.readAllStandardOutput().toStdString();
    output.standardError = process.readAllStandardError().toStdString();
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
