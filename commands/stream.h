#pragma once

#include <cstddef>
#include <functional>
#include <string>

// Selecting, scanning and playing the IP stream, the tables it carries,
// its forwarding to the FPGA and its T2-MI packets.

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
