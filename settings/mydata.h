#pragma once

#include <cstdint>
#include <string>

// Transport of the stream the board receives.
enum protocol : int32_t {
    UDP = 0,      // MPEG-TS directly in UDP datagrams
    RTP = 1,      // MPEG-TS in RTP over UDP
    UDP_T2MI = 2, // UDP carrying T2-MI, to be decapsulated
    RTP_T2MI = 3, // RTP carrying T2-MI, to be decapsulated
};

// Which PID carries the T2-MI stream and which PLP to take out of it.
struct T2MI_Config_Struct {
    int32_t pid = 0;
    int32_t plpid = 0;
};

// The board's current settings. Lives only in memory: every start begins
// from the defaults the start-up sequence writes. Text fields never hold
// "\n" or "\r"; their writers strip them.
struct MyData {
    protocol streamProtocol = UDP;
    std::string streamAddress;
    std::string streamPort;
    int32_t ebsServiceNumber = 0;
    int32_t programNumber = 0;
    T2MI_Config_Struct t2mi;
    bool dhcpOn = false;
    std::string staticIp;
    std::string staticNetmask;
    bool vlanOn = false;
    std::string vlanId;
};
