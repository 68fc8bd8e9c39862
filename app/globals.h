#pragma once

// The process-wide objects, defined here with the loop that owns them: the
// ones the handlers reach (commands/processobjects.h) and the loop's own.

#include "commands/processobjects.h"

// The link monitor has seen the Ethernet link up and (re)started
// multicast routing.
extern bool EthernetConnected;

// Bytes gathered by the current command read.
extern int ReceivedBytes;
