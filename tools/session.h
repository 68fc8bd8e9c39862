#pragma once
// What the console knows of the daemon from the commands it sent, and
// with it which commands the daemon answers. Several commands never
// reply (the daemon tells their outcome only to later queries), a command
// the daemon does not know is ignored, and a few queries answer nothing
// in some states: the console waits for a reply only where one is due.

#include <string>

class Session {
public:
    // Why the daemon answers nothing to `command` now, by design; empty
    // when a reply is due.
    std::string whyNoReply(const std::string &command) const;
    // The longest the daemon takes over `command` now before its reply
    // begins (or before it reads the next command when it answers
    // nothing); 0 for a query answered within milliseconds and for a
    // command it ignores.
    int boundMs(const std::string &command) const;
    // Whether the daemon answers `command` in some state.
    static bool mayReply(const std::string &command);
    // Takes the effect of `command`, sent, on what the daemon holds.
    void sent(const std::string &command);
    // The daemon greeted: it has (re)started and holds nothing.
    void restarted() { *this = Session(); }

    bool measuring() const { return m_measuring; }
    bool sourceSelected() const { return m_sourceSelected; }
    bool dabStarted() const { return m_dabStarted; }

private:
    // "getiat?" or "getethernetmes?" started the capture of the stream
    // and nothing stopped or changed it since.
    bool m_measuring = false;
    // A command made a stream source and none has removed it since.
    bool m_sourceSelected = false;
    // "START_DAB" was sent and "STOP_DAB" not since.
    bool m_dabStarted = false;
};
