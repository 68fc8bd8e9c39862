#include "tools/session.h"

#include "client/commandwords.h"

#include <cctype>
#include <cstdio>

namespace {

using z540ctl::Answer;
using z540ctl::CommandWord;
using z540ctl::Guard;

bool startsWith(const std::string &text, const char *word) { return text.rfind(word, 0) == 0; }

bool holds(Guard guard, bool dabStarted)
{
    return guard == Guard::none || (guard == Guard::dabRunning) == dabStarted;
}

// The row the daemon runs for `command`, or null when it ignores it; `word`
// is set to a row whose word matched but whose guard failed.
const CommandWord *rowOf(const std::string &command, bool dabStarted, const CommandWord **word)
{
    *word = nullptr;
    for (size_t i = 0; i < z540ctl::commandWordCount; ++i) {
        const CommandWord &row = z540ctl::commandWords[i];
        if (!startsWith(command, row.word))
            continue;
        if (holds(row.guard, dabStarted))
            return &row;
        *word = &row;
    }
    return nullptr;
}

// The command as text, short, its unprintable bytes escaped.
std::string shown(const std::string &command)
{
    constexpr size_t longest = 32;
    std::string out;
    for (size_t i = 0; i < command.size() && i < longest; ++i) {
        const unsigned char c = static_cast<unsigned char>(command[i]);
        if (std::isprint(c)) {
            out += char(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
    }
    return command.size() > longest ? out + "..." : out;
}

std::string quoted(const std::string &text) { return "\"" + text + "\""; }

} // namespace

std::string Session::whyNoReply(const std::string &command) const
{
    const CommandWord *guarded = nullptr;
    const CommandWord *row = rowOf(command, m_dabStarted, &guarded);
    if (!row && guarded)
        return quoted(guarded->word) + " is ignored while the DAB application " +
               (m_dabStarted ? "runs" : "is not started (\"START_DAB\")");
    if (!row)
        return quoted(shown(command)) + " is no command of the daemon, which ignores it";
    switch (row->answer) {
    case Answer::replies: return "";
    case Answer::never: return quoted(row->word) + " never replies";
    case Answer::whenSource:
        return m_sourceSelected ? ""
                                : "no stream source is selected (\"scancur\", \"play=\", \"!07_S_&\", \"PVR_scan\" "
                                  "select one)";
    case Answer::whenMeasuring:
        return m_measuring ? ""
                           : "the first \"getiat?\" after a (re)start of the measurement starts the capture, which "
                             "has measured nothing yet; the next one answers";
    }
    return "";
}

int Session::boundMs(const std::string &command) const
{
    const CommandWord *guarded = nullptr;
    const CommandWord *row = rowOf(command, m_dabStarted, &guarded);
    return row ? row->boundMs : 0;
}

bool Session::mayReply(const std::string &command)
{
    for (size_t i = 0; i < z540ctl::commandWordCount; ++i)
        if (startsWith(command, z540ctl::commandWords[i].word))
            return z540ctl::commandWords[i].answer != Answer::never;
    return false;
}

void Session::sent(const std::string &command)
{
    const CommandWord *guarded = nullptr;
    const CommandWord *row = rowOf(command, m_dabStarted, &guarded);
    if (!row)
        return;
    if (row->effects & z540ctl::selectsSource)
        m_sourceSelected = true;
    if (row->effects & z540ctl::removesSource)
        m_sourceSelected = false;
    if (row->effects & z540ctl::startsMeasuring)
        m_measuring = true;
    if (row->effects & z540ctl::stopsMeasuring)
        m_measuring = false;
    if (row->effects & z540ctl::startsDab)
        m_dabStarted = true;
    if (row->effects & z540ctl::stopsDab)
        m_dabStarted = false;
}
