#include "globals.h"

#include "io/serialport.h"
#include "media/gstsource.h"
#include "settings/mydata.h"
#include "system/network.h"
#include "system/system_config.h"

// Constructed before main, in this order: the network and the host read
// the settings record.
MyData data;
Network net(data);
system_config systconf(data);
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
