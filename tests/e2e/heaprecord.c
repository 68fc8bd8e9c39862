/* Loaded into the daemon by the soak (LD_PRELOAD): a thread writes the
 * bytes the daemon's heap holds in allocated blocks (every arena's, and
 * the blocks mapped on their own) to "heap.record" in its home directory
 * (the board's work directory), as one decimal number, ten times a second. Freed
 * memory that the allocator keeps for reuse is not counted, so a leak
 * shows at once where the resident memory would hide it until the free
 * memory is used up. The programs the daemon starts do not load it. */

#define _GNU_SOURCE
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int recordFd = -1;

static void *recordHeap(void *unused)
{
    (void)unused;
    for (;;) {
        struct mallinfo2 info = mallinfo2();
        char line[32];
        int length = snprintf(line, sizeof(line), "%-20zu\n", info.uordblks + info.hblkhd);
        if (pwrite(recordFd, line, (size_t)length, 0) != length)
            return NULL;
        usleep(100000);
    }
    return NULL;
}

__attribute__((constructor)) static void startRecording(void)
{
    const char *home = getenv("HOME");
    unsetenv("LD_PRELOAD");
    if (!home)
        return;
    char path[4096];
    if (snprintf(path, sizeof(path), "%s/heap.record", home) >= (int)sizeof(path))
        return;
    recordFd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pthread_t thread;
    if (recordFd != -1 && pthread_create(&thread, NULL, recordHeap, NULL) == 0)
        pthread_detach(thread);
}
