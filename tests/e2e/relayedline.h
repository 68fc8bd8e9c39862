#pragma once
// A pty whose slave a controller opens like a serial device, relayed both
// ways to the board's command line (VirtualBoard::commandMasterFd()).

#include <atomic>
#include <string>
#include <thread>

class RelayedLine {
public:
    explicit RelayedLine(int boardFd);
    ~RelayedLine();
    RelayedLine(const RelayedLine &) = delete;
    RelayedLine &operator=(const RelayedLine &) = delete;
    // The device to open; empty when no pty could be made.
    const std::string &device() const { return m_device; }

private:
    void relay();

    int m_boardFd;
    int m_master = -1;
    int m_slave = -1;
    std::string m_device;
    std::atomic<bool> m_stopping{false};
    std::thread m_relay;
};
