#pragma once

#include "commandwalk.h"

#include <QObject>
#include <QTimer>

#include <string>

class socketcom;

// The command loop: brings the board into a known state at construction,
// then every 5 ms reads one window of the serial line and dispatches the
// commands in it.
class Worker : public QObject {
    Q_OBJECT
public:
    Worker();

public slots:
    void doWork();

private:
    // Tells the controller the board is listening: "HELLO !\r\n".
    void greet();
    // Gathers one read window into m_receive; returns the byte count.
    int readWindow();
    void runCommand(const CommandRow &row, std::string argument);
    bool guardHolds(Guard guard) const;
    // Restarts multicast routing and joins the stream's group when the
    // Ethernet link comes up or a join is due; stops routing when it goes.
    void watchEthernetLink();

    // Asked to stop: deletes the active source (a recording is closed
    // whole), stops the multicast routing, closes the DAB connection and
    // the serial line, and leaves the event loop with status 0.
    void finish();

    // The DAB radio bridge: starts the compositor and the DAB application
    // and connects to it; stops both; relays one 117-byte frame (a
    // connection whose frame went unanswered is made again for the next one).
    void startDAB();
    void stopDAB();
    void relayDab(std::string frame);

    QTimer timer;
    socketcom *dabSocket = nullptr;
    bool dabStarted = false;
    ReceiveBuffer m_receive;
};
