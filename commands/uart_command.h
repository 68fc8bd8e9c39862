#pragma once

#include <gst/gst.h>

#include <cstddef>
#include <functional>
#include <string>

// Handlers of the commands that arrive on the serial line. Each takes its
// argument text by value and answers, if at all, on the serial line.

// "interface?": the port's address and netmask, or "not connected\n".
void Uart_GetInterface();
// "interface=": DHCP or a static address, optionally on a VLAN, after an
// optional ethtool command.
void Uart_SetInterface(std::string argument);
// "ipstatus?": the port status text, also copied to the debug serial port.
void Uart_IpStatus();
// "getiat?": the inter-arrival times of the stream's packets, "%lld;" each.
void Uart_GetIAT();
// "getethernetmes?": the seven per-second results, 28 little-endian bytes.
void Uart_GetEthernetMeasurement();
// "ping": relays the standard output of ping run with the given words.
void Uart_Ping(std::string commandLine);

// "server=": protocol, address, port and, for T2-MI, PID and PLP.
void Uart_SetServer(std::string argument);
// "server?": the current stream selection.
void Uart_GetServer();
// "command:": runs one shell command line on the board.
void Uart_ConsoleCommand(std::string commandLine);

// The reply "server?" sends for the current settings.
std::string ServerReply();

// "scancur": a fresh IP source from the settings, scanned.
void Uart_Scancur();
// "play=": decodes the program of that number.
void Uart_Play(std::string argument);
// "videostatus?": "running" or "stopped".
void Uart_GstreamerStatus();
// "streaminfo?": "<SDT>" and the SDT section.
void Uart_StreamInfo();
// "getnit?": the NIT sections in section-number order.
void Uart_GetNIT();
// "getpmt?": the PMT section of the program last played.
void Uart_GetPMT();
// "sendts": the stream forwarded to the FPGA.
void Uart_SendTS();
// "t2miframe?": the last T2-MI packet of the active T2-MI source, when the
// protocol setting names that source's transport.
void Uart_GetT2MIFrame();

// How a reply longer than the serial driver takes at once goes out: in
// pieces of 4096 bytes, the line drained of pending output before each
// piece but the first.
void writeFramePieces(const unsigned char *bytes, size_t count,
                      const std::function<void(const unsigned char *, size_t)> &write,
                      const std::function<void()> &drain);

// The recorder: record, stop, scan the recording, its size, export it.
void Uart_PVR_Record();
void Uart_PVR_Stop();
void Uart_PVR_Scan();
void Uart_PVR_Reclist();
void Uart_PVR_Export();

// The EBS command set on the FPGA's stream.
// "!07_S_&": a fresh PCIe source, scanned.
void Uart_ScancurEBS();
// "!0C_D_IX:": plays the service at the position given in hexadecimal.
void Uart_PlayEBS(std::string argument);
// "!0C_L_IX:": "Service" and the number given in hexadecimal.
void Uart_ServiceNameEBS(std::string argument);
// "!07_A_&": programs found and the service last selected.
void Uart_StatusEBS();
// "!07_E_&": codes of the coded video and audio, and the picture size.
void Uart_InfoEBS();
// "!16_O_AX:": the audio level frame.
void Uart_AudioLevelEBS();

// The codes "!07_E_&" gives for the caps of a coded stream; 0 for none.
int EbsVideoCode(const GstCaps *caps);
int EbsAudioCode(const GstCaps *caps);
