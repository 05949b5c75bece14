// A preloaded library that kills its process right after the Nth file-system step on files below a folder:
// each write(), fsync()/fdatasync() (a file or the folder itself) and rename() whose file lies below
// VELTRANA_CRASH_DIR counts as one step; lock files (".lock") do not. VELTRANA_CRASH_AFTER=N kills with
// SIGKILL after step N, 0 only records. Each step is appended to VELTRANA_CRASH_LOG as "N write|fsync|rename
// PATH". Without VELTRANA_CRASH_DIR it does nothing.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static atomic_int steps;
static __thread int inside;

static int below(const char *path)
{
    const char *folder = getenv("VELTRANA_CRASH_DIR");
    if (!folder || !*folder || !path)
        return 0;
    const size_t length = strlen(folder);
    return strncmp(path, folder, length) == 0 && (path[length] == '/' || path[length] == '\0') &&
           !strstr(path + length, ".lock");
}

static int fdBelow(int fd, char *path, size_t size)
{
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t got = readlink(link, path, size - 1);
    if (got <= 0)
        return 0;
    path[got] = '\0';
    return below(path);
}

static void step(const char *what, const char *path)
{
    const int n = atomic_fetch_add(&steps, 1) + 1;
    const char *log = getenv("VELTRANA_CRASH_LOG");
    if (log && *log) {
        ssize_t (*realWrite)(int, const void *, size_t);
        *(void **)&realWrite = dlsym(RTLD_NEXT, "write");
        const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            char line[PATH_MAX + 64];
            const int length = snprintf(line, sizeof line, "%d %s %s\n", n, what, path);
            if (length > 0)
                realWrite(fd, line, (size_t)length);
            close(fd);
        }
    }
    const char *after = getenv("VELTRANA_CRASH_AFTER");
    if (after && atoi(after) == n)
        kill(getpid(), SIGKILL);
}

ssize_t write(int fd, const void *data, size_t size)
{
    static ssize_t (*real)(int, const void *, size_t);
    if (!real)
        *(void **)&real = dlsym(RTLD_NEXT, "write");
    const ssize_t done = real(fd, data, size);
    char path[PATH_MAX];
    if (!inside && done > 0 && fd > 2) {
        inside = 1;
        if (fdBelow(fd, path, sizeof path))
            step("write", path);
        inside = 0;
    }
    return done;
}

static int synced(int fd, int result)
{
    char path[PATH_MAX];
    if (!inside && result == 0) {
        inside = 1;
        if (fdBelow(fd, path, sizeof path))
            step("fsync", path);
        inside = 0;
    }
    return result;
}

int fsync(int fd)
{
    static int (*real)(int);
    if (!real)
        *(void **)&real = dlsym(RTLD_NEXT, "fsync");
    return synced(fd, real(fd));
}

int fdatasync(int fd)
{
    static int (*real)(int);
    if (!real)
        *(void **)&real = dlsym(RTLD_NEXT, "fdatasync");
    return synced(fd, real(fd));
}

int rename(const char *from, const char *to)
{
    static int (*real)(const char *, const char *);
    if (!real)
        *(void **)&real = dlsym(RTLD_NEXT, "rename");
    const int result = real(from, to);
    if (!inside && result == 0 && below(to)) {
        inside = 1;
        step("rename", to);
        inside = 0;
    }
    return result;
}
