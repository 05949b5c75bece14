/* Preloaded into a child worker: reads of the file whose path ends in $FWTEST_READ_FAULT_SUFFIX fail with EIO
 * past their first block, from its $FWTEST_READ_FAULT_OPENING-th reading on (1 = already while the lines are
 * counted, 2 = while they are sent). A medium that fails midway, which no plain file does on its own. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int isFaultyFile(int fd)
{
    const char *suffix = getenv("FWTEST_READ_FAULT_SUFFIX");
    if (!suffix || !*suffix)
        return 0;
    char link[64];
    char path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, path, sizeof path - 1);
    if (length <= 0)
        return 0;
    path[length] = '\0';
    const size_t suffixLength = strlen(suffix);
    return (size_t)length >= suffixLength && strcmp(path + length - suffixLength, suffix) == 0;
}

ssize_t read(int fd, void *buffer, size_t count)
{
    static ssize_t (*realRead)(int, void *, size_t);
    static int readingsStarted;
    if (!realRead)
        *(void **)&realRead = dlsym(RTLD_NEXT, "read"); /* the POSIX way round ISO C's pointer rule */
    if (isFaultyFile(fd)) {
        const char *opening = getenv("FWTEST_READ_FAULT_OPENING");
        const int failFrom = opening ? atoi(opening) : 1;
        if (lseek(fd, 0, SEEK_CUR) == 0) {
            ++readingsStarted;
        } else if (readingsStarted >= failFrom) {
            errno = EIO;
            return -1;
        }
    }
    return realRead(fd, buffer, count);
}
