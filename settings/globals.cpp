#include "globals.h"

#include "mydata.h"
#include "io/serialport.h"
#include "media/gstsource.h"
#include "system/network.h"
#include "system/system_config.h"

// Constructed before main, in this order.
MyData data;
Network net;
system_config systconf;
SerialPort uart;

ETHERNETMeasurement *ethMes = nullptr;
gstsource *instance = nullptr;

void gstStop()
{
    if (!instance)
        return;
    instance->stop();
    delete instance;
    instance = nullptr;
}

bool EthernetConnected = false;

int ReceivedBytes = 0;
