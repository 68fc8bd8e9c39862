#include "testsinkrecord.h"

#include <fstream>
#include <sstream>

namespace {

// The line without its first word when that word is word, followed by a
// space; false otherwise.
bool restAfter(const std::string &line, const std::string &word, std::string &rest)
{
    if (line.compare(0, word.size(), word) != 0 || line.size() <= word.size() || line[word.size()] != ' ')
        return false;
    rest = line.substr(word.size() + 1);
    return true;
}

} // namespace

SinkRecord readSinkRecord(const std::string &path)
{
    SinkRecord record;
    std::ifstream file(path);
    std::string line, rest;
    while (std::getline(file, line)) {
        if (file.eof())
            break; // no line end: the sink is still writing it
        if (restAfter(line, testsinkrecord::startWord, rest)) {
            SinkRecord started;
            started.starts = record.starts + 1;
            std::istringstream fields(rest);
            std::string lateness, ratio;
            fields >> lateness >> started.maxLateness >> ratio >> started.displayRatio;
            record = started;
        } else if (restAfter(line, testsinkrecord::capsWord, rest)) {
            record.caps.push_back(rest);
        } else if (restAfter(line, testsinkrecord::frameWord, rest)) {
            std::istringstream fields(rest);
            int frames = 0, width = 0, height = 0;
            if (fields >> frames >> width >> height) {
                record.frames = frames;
                record.width = width;
                record.height = height;
            }
        }
    }
    return record;
}
