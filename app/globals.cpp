#include "globals.h"

#include "mydata.h"
#include "serialport.h"
#include "system/system_config.h"

// Constructed before main, in this order.
MyData data;
system_config systconf;
SerialPort uart;

int ReceivedBytes = 0;
