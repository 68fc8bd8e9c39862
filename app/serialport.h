#pragma once

// The daemon's end of the command serial line: a raw, non-blocking
// 115200 8N1 serial device. One instance, `uart`.
class SerialPort {
public:
    SerialPort();
    ~SerialPort();
    SerialPort(const SerialPort &) = delete;
    SerialPort &operator=(const SerialPort &) = delete;

    // Opens the device; returns the descriptor, or -1 when it cannot be opened.
    int SerialPortConnect();
    void SerialPortDisconnect();

    // One write of `length` bytes: the count taken, -1 on error, 0 when closed.
    int SerialPortWrite(char *buffer, int length);
    // One read of at most `length` bytes; 0 when closed or nothing waits.
    int SerialPortRead(char *buffer, int length);
    // Bytes waiting to be read; 0 when the query fails.
    int IsInputBytesPending();
    // Waits up to `timeoutMs` for bytes to read (poll(2)); true when some
    // wait, false on time-out, error or a closed port.
    bool WaitForInput(int timeoutMs);
    // Waits until every written byte has left.
    void DrainOutput();

private:
    int m_fd;
};
