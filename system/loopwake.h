#pragma once

// Wakes the command loop for work that comes on none of the descriptors
// it sleeps on: a stop signal, a join request. An eventfd: made once
// before the signals are installed, written from a signal handler or any
// thread, read empty by the loop at the start of a pass. Without it (not
// made, or made in vain) a wake does nothing and the loop's safety poll
// comes round instead.
bool openLoopWake();
// The descriptor the loop sleeps on; -1 when there is none.
int loopWakeDescriptor();
// Async-signal-safe.
void wakeLoop();
// Takes every wake written so far.
void takeLoopWakes();
