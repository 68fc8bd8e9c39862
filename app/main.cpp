#include "worker.h"

#include "app/commandline.h"
#include "app/version.h"
#include "io/repeatedlines.h"

#include "media/gstmsghandler.h"
#include "system/boardlock.h"
#include "system/servicenotify.h"
#include "system/stopsignal.h"

#include <QCoreApplication>
#include <QMetaType>

#include <cstdint>
#include <vector>

Q_DECLARE_METATYPE(std::vector<uint8_t>)
Q_DECLARE_METATYPE(std::vector<uint32_t>)
Q_DECLARE_METATYPE(PMT_vector_Struct)

int main(int argc, char *argv[])
{
    int exitStatus = 0;
    if (!daemonShouldRun(argc, argv, &exitStatus))
        return exitStatus;
    // One daemon per board: a second one touches nothing.
    BoardLock board;
    if (!board.take()) {
        sayBoardHeld(board.holder());
        return boardHeldExitStatus;
    }

    // Before any thread or program: the programs the daemon starts are
    // not the service.
    const ServiceNotify serviceManager = ServiceNotify::fromEnvironment();
    installRepeatedLineFilter();
    installStopSignals();

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("Z540MQX");
    QCoreApplication::setApplicationVersion(applicationVersion);
    QCoreApplication::setOrganizationDomain("ydrane.com");
    QCoreApplication::setOrganizationName("Ydrane");

    qRegisterMetaType<std::vector<uint8_t>>("std::vector<uint8_t>");
    qRegisterMetaType<std::vector<uint32_t>>("std::vector<uint32_t>");
    qRegisterMetaType<PMT_vector_Struct>("PMT_vector_Struct");

    Worker worker;
    // The greeting has gone out and the command loop runs next: systemd's
    // start of the daemon is over (a board about to reboot for its boot
    // update never says so).
    if (worker.startedUp())
        serviceManager.ready();
    const int status = app.exec();
    flushRepeatedLineFilter();
    return status;
}
