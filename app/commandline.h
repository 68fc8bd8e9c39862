#pragma once

// The daemon's command line. The daemon itself takes no argument; it only
// answers "--help" (the usage) and "--version" on standard output, with
// exit status 0, and refuses anything else with the usage on standard
// error and exit status 2. Nothing of the board is touched either way.
// True when the daemon is to run; otherwise `exitStatus` is the process's.
bool daemonShouldRun(int argc, char **argv, int *exitStatus);

// What a second daemon says before it exits: process `holder` (0 when not
// known) runs the board already.
void sayBoardHeld(int holder);

// The exit status of a daemon that refuses to run beside another.
constexpr int boardHeldExitStatus = 1;
