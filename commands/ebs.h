#pragma once

#include <gst/gst.h>

#include <string>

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
// "!07_V_&": the reply of "version?", not framed.
void Uart_VersionEBS();

// A number in hexadecimal at the start of `text` (the EBS service
// arguments); 0 when there is none, never negative.
int leadingHex(const std::string &text);

// The codes "!07_E_&" gives for the caps of a coded stream; 0 for none.
int EbsVideoCode(const GstCaps *caps);
int EbsAudioCode(const GstCaps *caps);
