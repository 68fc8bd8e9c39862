#pragma once

// The process-wide objects. All but the measurement are touched only on
// the command thread.

struct MyData;
class SerialPort;
class system_config;

extern MyData data;
extern system_config systconf;
extern SerialPort uart;

// Bytes gathered by the current command read.
extern int ReceivedBytes;
