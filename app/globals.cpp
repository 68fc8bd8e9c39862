#include "globals.h"

#include "mydata.h"
#include "serialport.h"
#include "system/network.h"
#include "system/system_config.h"

// Constructed before main, in this order.
MyData data;
Network net;
system_config systconf;
SerialPort uart;

bool EthernetConnected = false;

int ReceivedBytes = 0;
