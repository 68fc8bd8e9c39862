#pragma once

// The daemon's end of the command serial line: a raw, non-blocking
// 115200 8N1 serial device. One instance, `uart`.
class SerialPort {
public:
    SerialPort();
    ~SerialPort();
    SerialPort(const SerialPort &) = delete;
    SerialPort &operator=(const SerialPort &) = delete;

    // Opens the device, makes it raw and returns once the line is quiet
    // (see discardUntilQuiet); returns the descriptor, or -1 when it
    // cannot be opened. The settings stay when it is closed.
    int SerialPortConnect();
    void SerialPortDisconnect();

    // Writes all `length` bytes, waiting for the line as long as it keeps
    // taking bytes: the count taken (less than `length` when the line took
    // nothing for `stallLimitMs` or failed), 0 when closed. A line that
    // has gone away (the device hung up) is closed.
    int SerialPortWrite(char *buffer, int length);
    // One read of at most `length` bytes; 0 when closed or nothing waits.
    // A line whose read fails as gone is closed.
    int SerialPortRead(char *buffer, int length);
    // Waits up to `timeoutMs` for a byte to read, without spinning; true
    // when one waits. A closed or hung-up line just takes the time.
    bool WaitForInput(int timeoutMs);
    bool isOpen() const { return m_fd != -1; }
    // The open line's descriptor, for the command loop to sleep on; -1 when closed.
    int descriptor() const { return m_fd; }
    // Closes a line that hung up (the device went away); after that, and
    // for a line that could not be opened at start-up (a UART driver
    // loaded late, a USB adapter plugged in later), tries to open it, at
    // most once a second, once the device is there. True on the pass that
    // opens the line for the first time.
    bool KeepLineOpen();

    // What the line carries at most: 115200 baud, ten bits a byte (8N1).
    static constexpr int bytesPerSecond = 115200 / 10;
    // How long a line may take no byte before the rest of a reply is dropped.
    static constexpr int stallLimitMs = 5000;
    // A line just opened is quiet once no byte came for this long: what a
    // controller still sends from before (the rest of a package cut by a
    // power loss) is over.
    static constexpr int openQuietMs = 200;
    // The longest wait for that quiet; then what came is discarded all the same.
    static constexpr int openQuietLimitMs = 5000;
    // Bytes waiting to be read; 0 when the query fails.
    int IsInputBytesPending();
    // Waits until every written byte has left.
    void DrainOutput();

private:
    void lose();
    // Reads and throws away what arrives until the line has been quiet for
    // openQuietMs, openQuietLimitMs at most (less when a stop is asked for).
    void discardUntilQuiet();

    int m_fd;
    bool m_wanted = false;        // not open against our will: opened by KeepLineOpen
    bool m_everOpened = false;
    long long m_lastReconnectMs = 0;
};
