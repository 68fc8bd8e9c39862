#pragma once

// Handlers of the commands that arrive on the serial line, one file pair
// per family. Each takes its argument text by value and answers, if at
// all, on the serial line.
#include "commands/ebs.h"
#include "commands/identity.h"
#include "commands/network.h"
#include "commands/recorder.h"
#include "commands/stream.h"
#include "commands/update.h"
