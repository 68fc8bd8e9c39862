#pragma once

// The recorder on the SD card: record, stop, scan the recording, its
// size, export it to the FPGA.
void Uart_PVR_Record();
void Uart_PVR_Stop();
void Uart_PVR_Scan();
void Uart_PVR_Reclist();
void Uart_PVR_Export();
