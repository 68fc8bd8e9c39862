#pragma once

// How the daemon is asked to end: SIGTERM (systemd's stop, an upgrade's
// restart) or SIGINT; SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2 and SIGALRM end it
// the same way (it has nothing to reload, dump or report on a signal, and
// their default action would leave what it started behind). The signal
// only notes the request and wakes the command loop, which ends at its
// next pass, after the handler that runs, and every long wait of a
// handler (a tool, a shell line, a pause, the update's transfer) looks at
// the request and ends early.
//
// The broken-pipe signal gets a handler that does nothing instead of being
// ignored: a write to a reader that went away (the export device, the
// PCIe writer's FIFO, the DAB socket) fails with EPIPE without ending the
// daemon, and the programs the daemon starts get the default action back
// at exec, as an ignored signal would not. (QProcess, once it has forked a
// tool, leaves the signal ignored in the daemon: it gives its children the
// default action itself, and the shell lines set it before their exec.)
void installStopSignals();

// True from the signal until the command loop takes the stop up.
bool stopRequested();
// The command loop carries the stop out: its last steps (stopping the
// multicast routing) run to their own bounds again.
void markStopTaken();

// Sleeps `ms` milliseconds, or less when a stop is asked for meanwhile;
// false when it was.
bool pauseUnlessStopping(int ms);
