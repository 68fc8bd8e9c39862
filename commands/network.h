#pragma once

#include <string>

// The Ethernet port and the measurement of the IP stream it receives.

// "interface?": the port's address and netmask, or "not connected\n".
void Uart_GetInterface();
// "interface=": DHCP or a static address, optionally on a VLAN, after an
// optional ethtool command.
void Uart_SetInterface(std::string argument);
// The static address and netmask of an "interface=" argument: the address
// up to the first blank, the netmask after it up to the next ";" (the
// VLAN or ethtool parts that follow are not part of it); line ends removed.
void staticAddressOf(const std::string &argument, std::string *address, std::string *netmask);
// "ipstatus?": the port status text, also copied to the debug serial port.
void Uart_IpStatus();
// "getiat?": the inter-arrival times of the stream's packets, "%lld;" each.
void Uart_GetIAT();
// "getethernetmes?": the seven per-second results, 28 little-endian bytes.
void Uart_GetEthernetMeasurement();
// "ping": relays the standard output of ping run with the given words.
void Uart_Ping(std::string commandLine);
