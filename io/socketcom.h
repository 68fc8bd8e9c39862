#pragma once

#include <QObject>
#include <QString>

#include <sys/un.h>

// One connection attempt to the DAB application's Unix stream socket: the
// constructor creates the socket and tries to connect once.
class socketcom : public QObject {
    Q_OBJECT
public:
    socketcom();
    ~socketcom() override;
    socketcom(const socketcom &) = delete;
    socketcom &operator=(const socketcom &) = delete;

    // Connects the socket without waiting for the application (a full
    // queue of connections refuses at once); on failure the descriptor is
    // closed at once.
    void connectSocket();
    // 0 connected, -1 not connected.
    int get_state() const { return m_state; }
    // One send of `length` bytes: the count taken, or -1. A connection the
    // application has closed gives -1, never the broken-pipe signal.
    int send(char *buffer, int length);
    // One read of at most `length` bytes: the count, 0 when the
    // application has closed the connection, -1 on error.
    int read(char *buffer, int length);
    // Waits up to `timeoutMs` for something to read (bytes or the end of
    // the connection); false on time-out or when not connected.
    bool waitReadable(int timeoutMs);
    // Throws away whatever waits to be read (256 KiB at most), without
    // waiting: the count of bytes thrown away, or -1 when the application
    // has closed the connection (after what it sent before).
    int discardPending();
    // Closes the connection; from then on get_state() gives -1.
    void closeConnection();

private:
    QString m_socketPath;
    int m_fd;
    struct sockaddr_un m_address;
    int m_state;
};
