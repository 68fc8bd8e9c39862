#include "system_config.h"

#include "boardpaths.h"

#include <fcntl.h>
#include <unistd.h>

void system_config::special_debug(char *bytes, int length)
{
    int fd = open(boardpaths::debugSerial, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd == -1)
        return;
    if (length > 0) {
        ssize_t written = write(fd, bytes, static_cast<size_t>(length));
        (void)written;
    }
    close(fd);
}
