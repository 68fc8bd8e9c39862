#include "tools/session.h"

#include <cctype>
#include <cstdio>

namespace {

enum class Answer {
    replies,
    never,
    whenSource,    // only about a selected stream source
    whenMeasuring, // "getiat?": nothing measured yet when it starts the capture
};
enum class Guard { none, dabStopped, dabRunning };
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
};

// The daemon's command words in the order it tests them; a command is the
// first word it begins with whose guard holds.
const CommandWord commandWords[] = {
    {"interface?", Answer::replies, 0, Guard::none},
    {"interface=", Answer::never, stopsMeasuring, Guard::none},
    {"server?", Answer::replies, 0, Guard::none},
    {"server=", Answer::never, stopsMeasuring, Guard::none},
    {"scancur", Answer::never, selectsSource | stopsMeasuring, Guard::none},
    {"streaminfo?", Answer::whenSource, 0, Guard::none},
    {"videostatus?", Answer::whenSource, 0, Guard::none},
    {"getnit?", Answer::whenSource, 0, Guard::none},
    {"getpmt?", Answer::whenSource, 0, Guard::none},
    {"play=", Answer::never, selectsSource, Guard::none},
    {"getiat?", Answer::whenMeasuring, startsMeasuring, Guard::none},
    {"getethernetmes?", Answer::replies, startsMeasuring, Guard::none},
    {"ping", Answer::replies, 0, Guard::none},
    {"version?", Answer::replies, 0, Guard::none},
    {"update", Answer::replies, 0, Guard::none},
    {"sendts", Answer::never, selectsSource, Guard::none},
    {"t2miframe?", Answer::whenSource, 0, Guard::none},
    {"ipstatus?", Answer::replies, 0, Guard::none},
    {"!07_S_&", Answer::never, selectsSource | stopsMeasuring, Guard::none},
    {"!0C_D_IX:", Answer::replies, selectsSource, Guard::none},
    {"!0C_L_IX:", Answer::replies, 0, Guard::none},
    {"!07_A_&", Answer::replies, 0, Guard::none},
    {"!07_E_&", Answer::replies, 0, Guard::none},
    {"!16_O_AX:", Answer::replies, 0, Guard::none},
    {"!07_V_&", Answer::replies, 0, Guard::none},
    {"PVR_record", Answer::never, selectsSource, Guard::none},
    {"PVR_stop", Answer::never, removesSource | stopsMeasuring, Guard::none},
    {"PVR_scan", Answer::never, selectsSource | stopsMeasuring, Guard::none},
    {"PVR_reclist", Answer::replies, 0, Guard::none},
    {"PVR_export", Answer::replies, removesSource | stopsMeasuring, Guard::none},
    {"START_DAB", Answer::never, removesSource | startsDab, Guard::dabStopped},
    {"STOP_DAB", Answer::never, stopsDab, Guard::dabRunning},
    {"dab", Answer::replies, 0, Guard::dabRunning},
    {"command:", Answer::never, 0, Guard::none},
};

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
    for (const CommandWord &row : commandWords) {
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

bool Session::mayReply(const std::string &command)
{
    for (const CommandWord &row : commandWords)
        if (startsWith(command, row.word))
            return row.answer != Answer::never;
    return false;
}

void Session::sent(const std::string &command)
{
    const CommandWord *guarded = nullptr;
    const CommandWord *row = rowOf(command, m_dabStarted, &guarded);
    if (!row)
        return;
    if (row->effects & selectsSource)
        m_sourceSelected = true;
    if (row->effects & removesSource)
        m_sourceSelected = false;
    if (row->effects & startsMeasuring)
        m_measuring = true;
    if (row->effects & stopsMeasuring)
        m_measuring = false;
    if (row->effects & startsDab)
        m_dabStarted = true;
    if (row->effects & stopsDab)
        m_dabStarted = false;
}
