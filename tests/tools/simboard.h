#pragma once
// The simulated board with streams flowing, as scripts/sim starts it and
// the console's end-to-end test runs on it: two test streams made with
// ffmpeg (cached), looped at their real rate to groups on the network's
// side, the T2-MI capture of the fixtures when present, and a stream into
// the PCIe read FIFO. Its command line and side lines are ptys a console
// opens like serial devices.

#include "ffmpegstreams.h"
#include "loopedstream.h"
#include "virtualboard.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

// A pty whose slave a console opens; the board's side works the master.
class SimPty {
public:
    SimPty();
    ~SimPty();
    SimPty(const SimPty &) = delete;
    SimPty &operator=(const SimPty &) = delete;
    const std::string &device() const { return m_device; }
    int master() const { return m_master; }
    // Writes what fits now; text nobody reads is dropped, never waited for.
    void write(const std::string &text);

private:
    int m_master = -1;
    int m_slave = -1; // kept open so the master never sees the line hang up
    std::string m_device;
};

class SimBoard {
public:
    struct Sender {
        std::string what;
        std::string group;
        int port = 0;
        bool rtp = false;
        double datagramsPerSecond = 0;
        double wireBitRate() const; // bits per second on the Ethernet, headers included
    };

    // Starts the board (throws std::runtime_error when it does not come up)
    // and everything that flows into it.
    explicit SimBoard(const std::string &fixturesDir);
    ~SimBoard();
    SimBoard(const SimBoard &) = delete;
    SimBoard &operator=(const SimBoard &) = delete;

    VirtualBoard &board() { return m_board; }
    const std::string &greeting() const { return m_greeting; }
    const std::vector<Sender> &senders() const { return m_senders; }
    // What is sent where, one line each.
    std::string describe() const;
    // The devices a console opens: the command line, and the side lines
    // showing the debug port and what the display shows.
    const std::string &commandDevice() const { return m_command.device(); }
    const std::string &debugDevice() const { return m_debug.device(); }
    const std::string &displayDevice() const { return m_display.device(); }
    // Passes on what the debug port and the display did since the last
    // call; call it every few hundred milliseconds.
    void updateSides();

    // The stream on the default group, as made by ffmpeg.
    static FfmpegStreams::Description mainStream();

    // The first lines to type on a fresh board, each with what it shows;
    // typed one after the other, each works.
    struct Step {
        std::string command;
        std::string shows;
    };
    static const std::vector<Step> &firstSteps();
    // Those steps as the words that introduce the board.
    static std::string firstStepsText();

private:
    void relayCommandLine();
    void feedPcie(const LoopedStream looped, double datagramsPerSecond);
    static VirtualBoard::Options boardOptions();

    VirtualBoard m_board{boardOptions()};
    std::string m_greeting;
    std::vector<Sender> m_senders;
    SimPty m_command;
    SimPty m_debug;
    SimPty m_display;
    std::atomic<bool> m_stopping{false};
    std::thread m_relay;
    std::thread m_pcieFeed;
    std::string m_pcieFifo;
    std::string m_recording; // where "PVR_record" writes, as this process reaches it
    size_t m_debugShown = 0;
    std::string m_displayShown;
    int m_displayFrames = 0;
    long long m_displayFramesSinceMs = 0;
};
