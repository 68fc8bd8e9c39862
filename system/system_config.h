#pragma once

// Small operations on the host. One instance, `systconf`.
class system_config {
public:
    // Writes `length` bytes to the debug serial port: opened, written once
    // and closed again on every call; what cannot be written is lost.
    void special_debug(char *bytes, int length);
};
