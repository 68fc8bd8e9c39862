#pragma once

// The process-wide objects the handlers reach, defined by app/, which owns
// the command loop (app/globals.cpp). All but the measurement are touched
// only on the command thread.

struct MyData;
class Network;
class ETHERNETMeasurement;
class SerialPort;
class gstsource;
class system_config;

extern MyData data;
extern Network net;
extern system_config systconf;
extern SerialPort uart;

// The stream measurement, made by the start-up sequence.
extern ETHERNETMeasurement *ethMes;

// The active stream source, null when none.
extern gstsource *instance;
// Stops and deletes the active source.
void gstStop();
