#pragma once

#include "commandwalk.h"

#include "system/linknotifications.h"

#include <QObject>
#include <QTimer>

#include <string>

class QSocketNotifier;
class socketcom;

// The command loop: brings the board into a known state at construction,
// then sleeps in the event loop until there is work. Each pass reads one
// window of the serial line, dispatches the commands in it and runs the
// link monitor; passes never overlap, and a handler holds the loop while
// it runs. A pass comes when the line has bytes, the kernel reports a link
// change, a stop or a join request wakes the loop, a refused join's pause
// is over, or the safety poll comes round.
class Worker : public QObject {
    Q_OBJECT
public:
    Worker();
    // The start-up went through (no reboot for a boot update is pending):
    // the board has greeted, or greets when its line comes.
    bool startedUp() const { return m_startedUp; }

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
    // After a pass: the line's notifier follows the line's descriptor (the
    // line may have been lost or opened during the pass), and the retry
    // timer the pause of a refused join.
    void watchLine();
    void armJoinRetry();

    // Asked to stop: deletes the active source (a recording is closed
    // whole), stops the multicast routing, closes the DAB connection and
    // the serial line, and leaves the event loop with status 0.
    void finish();

    // The DAB radio bridge: starts the compositor and the DAB application
    // and connects to it; stops both; relays one 117-byte frame on the one
    // connection, throwing away the answers that came too late (see
    // docs/protocol.md, the DAB exchange).
    void startDAB();
    void stopDAB();
    void relayDab(std::string frame);
    // A new connection attempt, with nothing owed on it.
    void connectDab();
    // At the daemon's stop: the DAB connection closed, and the application
    // and the compositor that a "START_DAB" started ended.
    void endDabAtStop();

    // Once a second a pass runs in any case: a link notification can be
    // lost (the kernel drops them when its socket buffer is full), and a
    // missing or hung-up serial line is looked for again.
    QTimer m_safetyPoll;
    QTimer m_joinRetry;
    LinkNotifications m_linkNotifications;
    QSocketNotifier *m_pLineReadable = nullptr;
    QSocketNotifier *m_pLinkChanged = nullptr;
    QSocketNotifier *m_pWoken = nullptr;
    socketcom *dabSocket = nullptr;
    bool dabStarted = false;
    // A "START_DAB" has started (or begun to start) the compositor and the
    // application, and no "STOP_DAB" has ended them: true also when no
    // connection could be made.
    bool m_dabLaunched = false;
    // Bytes of late answers still to come on the connection (read and
    // thrown away before the next answer), and the frames in a row that
    // got no answer; both for the connection in dabSocket.
    int m_dabLateBytes = 0;
    int m_dabUnansweredInARow = 0;
    bool m_startedUp = false;
    ReceiveBuffer m_receive;
};
