/*
 * Line-setting spy, preloaded into a process that talks to a pseudo-terminal standing in for a serial
 * adapter.
 *
 * A Linux pty keeps only the baud rate: the kernel forces CS8 and clears PARENB, and Debian's glibc then
 * fails tcsetattr() because the read-back differs. For pty slaves this library therefore remembers the
 * requested character size and parity, hands CS8/no parity to the real call, reports the requested bits back
 * from tcgetattr(), and appends every applied setting as "<pts path> <baud> <databits> <parity>" to the file
 * named by VELTRANA_LINESPY_LOG, where the simulated device reads it. Other file descriptors pass through
 * untouched.
 *
 * Qt sets standard rates with tcsetattr() but also reads/writes termios2 via ioctl(TCGETS2/TCSETS2) to clear
 * custom rates, so those ioctls (and the plain TCGETS/TCSETS family) are covered too.
 *
 * A pty answers TIOCGSERIAL/TIOCSSERIAL with ENOTTY; a USB-serial adapter keeps serial_struct flags such as
 * ASYNC_LOW_LATENCY (which makes ftdi_sio run the chip's latency timer at 1 ms). For pty slaves the spy keeps
 * those flags itself, with ftdi_sio's rules for a user without privileges (only ASYNC_USR_MASK bits may
 * change, else EPERM), and appends every accepted TIOCSSERIAL as "<pts path> serial <flags in hex>".
 * With VELTRANA_LINESPY_SERIAL=unsupported the two requests go to the kernel, as for a driver without them.
 * This library must come before umockdev's in LD_PRELOAD: umockdev's ioctl() goes straight to libc.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

/* The kernel's termios2 (glibc 2.36 does not declare it); TCGETS2/TCSETS2 expand to sizeof(struct termios2).
 */
struct termios2
{
    tcflag_t c_iflag;
    tcflag_t c_oflag;
    tcflag_t c_cflag;
    tcflag_t c_lflag;
    cc_t c_line;
    cc_t c_cc[19];
    speed_t c_ispeed;
    speed_t c_ospeed;
};

/* The kernel's struct termios as TCGETS/TCSETS see it: c_cflag sits at the same place as in termios2. */
struct kernel_termios
{
    tcflag_t c_iflag;
    tcflag_t c_oflag;
    tcflag_t c_cflag;
    tcflag_t c_lflag;
};

#ifndef BOTHER
#define BOTHER 0010000
#endif

enum
{
    MAX_TRACKED = 64
};
static const tcflag_t SPIED_BITS = CSIZE | PARENB | PARODD;

/* A pty slave: its device number, and the moment its node was made, since a number is used again once its
 * pty is gone (grantpt() changes the node's ctime once, right after creation; nothing else the tool does). */
struct pty_id
{
    dev_t dev;
    struct timespec born;
};

struct tracked
{
    struct pty_id id;
    tcflag_t bits;    /* requested CSIZE | PARENB | PARODD */
    int serial_flags; /* serial_struct flags as an adapter keeps them: none set when it is plugged in */
    int used;
};

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static struct tracked table[MAX_TRACKED];
static unsigned next_victim;

typedef int (*tcsetattr_fn)(int, int, const struct termios *);
typedef int (*tcgetattr_fn)(int, struct termios *);
typedef int (*ioctl_fn)(int, unsigned long, ...);

static tcsetattr_fn real_tcsetattr;
static tcgetattr_fn real_tcgetattr;
static ioctl_fn real_ioctl;
static pthread_once_t resolve_once = PTHREAD_ONCE_INIT;

static void resolve(void)
{
    /* POSIX's way to turn dlsym()'s object pointer into a function pointer without a cast. */
    *(void **)&real_tcsetattr = dlsym(RTLD_NEXT, "tcsetattr");
    *(void **)&real_tcgetattr = dlsym(RTLD_NEXT, "tcgetattr");
    *(void **)&real_ioctl = dlsym(RTLD_NEXT, "ioctl");
}

static void ensure_resolved(void)
{
    pthread_once(&resolve_once, resolve);
}

/* The raw system call: umockdev's preload fakes device numbers in fstat() for the nodes it emulates. */
static int pty_slave_dev(int fd, struct pty_id *id)
{
    struct stat st;
#ifdef SYS_fstat
    if (syscall(SYS_fstat, fd, &st) != 0)
        return 0;
#else
    if (fstat(fd, &st) != 0)
        return 0;
#endif
    if (!S_ISCHR(st.st_mode))
        return 0;
    if (major(st.st_rdev) < 136 || major(st.st_rdev) > 143)
        return 0;
    id->dev = st.st_rdev;
    id->born = st.st_ctim;
    return 1;
}

static int same_pty(const struct pty_id *a, const struct pty_id *b)
{
    return a->dev == b->dev && a->born.tv_sec == b->born.tv_sec && a->born.tv_nsec == b->born.tv_nsec;
}

/* As a freshly plugged adapter: no requested bits beyond the pty's own, no serial flags. */
static void reset(struct tracked *t, const struct pty_id *id)
{
    t->id = *id;
    t->bits = CS8;
    t->serial_flags = 0;
}

/* Caller holds the lock. A slot of an earlier pty with the same number is taken over afresh. */
static struct tracked *find(const struct pty_id *id, int create)
{
    for (int i = 0; i < MAX_TRACKED; ++i) {
        if (table[i].used && table[i].id.dev == id->dev) {
            if (same_pty(&table[i].id, id))
                return &table[i];
            if (!create)
                return NULL;
            reset(&table[i], id);
            return &table[i];
        }
    }
    if (!create)
        return NULL;
    for (int i = 0; i < MAX_TRACKED; ++i) {
        if (!table[i].used) {
            table[i].used = 1;
            reset(&table[i], id);
            return &table[i];
        }
    }
    /* Table full (long-lived process with many ptys): reuse slots round robin. */
    struct tracked *slot = &table[next_victim++ % MAX_TRACKED];
    reset(slot, id);
    return slot;
}

static unsigned baud_of(speed_t code)
{
    static const struct
    {
        speed_t code;
        unsigned baud;
    } rates[] = {
        {B0, 0},
        {B50, 50},
        {B75, 75},
        {B110, 110},
        {B134, 134},
        {B150, 150},
        {B200, 200},
        {B300, 300},
        {B600, 600},
        {B1200, 1200},
        {B1800, 1800},
        {B2400, 2400},
        {B4800, 4800},
        {B9600, 9600},
        {B19200, 19200},
        {B38400, 38400},
        {B57600, 57600},
        {B115200, 115200},
        {B230400, 230400},
        {B460800, 460800},
        {B500000, 500000},
        {B576000, 576000},
        {B921600, 921600},
        {B1000000, 1000000},
        {B1152000, 1152000},
        {B1500000, 1500000},
        {B2000000, 2000000},
        {B2500000, 2500000},
        {B3000000, 3000000},
        {B3500000, 3500000},
        {B4000000, 4000000},
    };
    for (size_t i = 0; i < sizeof rates / sizeof rates[0]; ++i) {
        if (rates[i].code == code)
            return rates[i].baud;
    }
    return 0;
}

static int data_bits_of(tcflag_t cflag)
{
    switch (cflag & CSIZE) {
    case CS5:
        return 5;
    case CS6:
        return 6;
    case CS7:
        return 7;
    default:
        return 8;
    }
}

static char parity_of(tcflag_t cflag)
{
    if (!(cflag & PARENB))
        return 'N';
    return (cflag & PARODD) ? 'O' : 'E';
}

/* The pty path of fd into `path`; 0 when it cannot be found. */
static int pts_path_of(int fd, char *path, size_t size)
{
    char proc_path[64];
    snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(proc_path, path, size - 1);
    if (n <= 0)
        return 0;
    path[n] = '\0';
    return 1;
}

/* Caller holds the lock, so lines from several threads never interleave and keep their order. */
static void append_to_log(const char *line, int len)
{
    const char *log_path = getenv("VELTRANA_LINESPY_LOG");
    if (!log_path || !*log_path || len <= 0)
        return;
    const int log_fd = open(log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (log_fd < 0)
        return;
    /* One write per line: O_APPEND keeps lines whole even with several writer processes. */
    ssize_t written = write(log_fd, line, (size_t)len);
    (void)written;
    close(log_fd);
}

/* Caller holds the lock. */
static void log_setting(int fd, unsigned baud, tcflag_t bits)
{
    char pts_path[256];
    if (!pts_path_of(fd, pts_path, sizeof pts_path))
        return;
    char line[384];
    const int len =
        snprintf(line, sizeof line, "%s %u %d %c\n", pts_path, baud, data_bits_of(bits), parity_of(bits));
    if (len <= 0 || (size_t)len >= sizeof line)
        return;
    append_to_log(line, len);
}

/* Caller holds the lock. */
static void log_serial_flags(int fd, int flags)
{
    char pts_path[256];
    if (!pts_path_of(fd, pts_path, sizeof pts_path))
        return;
    char line[384];
    const int len = snprintf(line, sizeof line, "%s serial 0x%x\n", pts_path, (unsigned)flags);
    if (len <= 0 || (size_t)len >= sizeof line)
        return;
    append_to_log(line, len);
}

/* Remembers the requested bits, logs the setting and returns the cflag the pty can really take. */
static tcflag_t record(int fd, const struct pty_id *dev, tcflag_t cflag, unsigned baud)
{
    pthread_mutex_lock(&lock);
    struct tracked *t = find(dev, 1);
    t->bits = cflag & SPIED_BITS;
    log_setting(fd, baud, t->bits);
    pthread_mutex_unlock(&lock);
    return (cflag & ~SPIED_BITS) | CS8;
}

static tcflag_t overlay(const struct pty_id *dev, tcflag_t cflag)
{
    pthread_mutex_lock(&lock);
    const struct tracked *t = find(dev, 0);
    if (t)
        cflag = (cflag & ~SPIED_BITS) | t->bits;
    pthread_mutex_unlock(&lock);
    return cflag;
}

int tcsetattr(int fd, int optional_actions, const struct termios *termios_p)
{
    ensure_resolved();
    if (!real_tcsetattr) {
        errno = ENOSYS;
        return -1;
    }
    struct pty_id dev;
    if (!termios_p || !pty_slave_dev(fd, &dev))
        return real_tcsetattr(fd, optional_actions, termios_p);

    struct termios forced = *termios_p;
    forced.c_cflag = (forced.c_cflag & ~SPIED_BITS) | CS8;
    const int result = real_tcsetattr(fd, optional_actions, &forced);
    if (result == 0) {
        const int saved = errno;
        record(fd, &dev, termios_p->c_cflag, baud_of(cfgetospeed(termios_p)));
        errno = saved;
    }
    return result;
}

int tcgetattr(int fd, struct termios *termios_p)
{
    ensure_resolved();
    if (!real_tcgetattr) {
        errno = ENOSYS;
        return -1;
    }
    const int result = real_tcgetattr(fd, termios_p);
    struct pty_id dev;
    if (result == 0 && termios_p) {
        const int saved = errno;
        if (pty_slave_dev(fd, &dev))
            termios_p->c_cflag = overlay(&dev, termios_p->c_cflag);
        errno = saved;
    }
    return result;
}

static int is_get(unsigned long request)
{
    return request == TCGETS || request == TCGETS2;
}

static int is_set(unsigned long request)
{
    return request == TCSETS || request == TCSETSW || request == TCSETSF || request == TCSETS2 ||
           request == TCSETSW2 || request == TCSETSF2;
}

static int is_termios2(unsigned long request)
{
    return request == TCGETS2 || request == TCSETS2 || request == TCSETSW2 || request == TCSETSF2;
}

static int serial_requests_supported(void)
{
    const char *mode = getenv("VELTRANA_LINESPY_SERIAL");
    return !mode || strcmp(mode, "unsupported") != 0;
}

/* What usb-serial and ftdi_sio report; only flags carry meaning here. */
static void fill_serial(struct serial_struct *ss, dev_t dev, int flags)
{
    memset(ss, 0, sizeof *ss);
    ss->type = PORT_16550A;
    ss->line = (int)minor(dev);
    ss->flags = flags;
    ss->xmit_fifo_size = 64;
    ss->baud_base = 48000000 / 2;
    ss->close_delay = 50;
    ss->closing_wait = 3000;
}

static int serial_ioctl(int fd, const struct pty_id *dev, unsigned long request, void *arg)
{
    pthread_mutex_lock(&lock);
    struct tracked *t = find(dev, 1);
    int result = 0;
    int error = 0;
    if (request == TIOCGSERIAL) {
        fill_serial((struct serial_struct *)arg, dev->dev, t->serial_flags);
    } else {
        const int wanted = ((const struct serial_struct *)arg)->flags;
        if ((wanted ^ t->serial_flags) & ~(int)ASYNC_USR_MASK) {
            result = -1;
            error = EPERM;
        } else {
            t->serial_flags = (t->serial_flags & ~(int)ASYNC_USR_MASK) | (wanted & (int)ASYNC_USR_MASK);
            log_serial_flags(fd, t->serial_flags);
        }
    }
    pthread_mutex_unlock(&lock);
    if (result != 0)
        errno = error;
    return result;
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    void *arg = va_arg(args, void *);
    va_end(args);

    ensure_resolved();
    if (!real_ioctl) {
        errno = ENOSYS;
        return -1;
    }
    struct pty_id dev;
    if (arg && (request == TIOCGSERIAL || request == TIOCSSERIAL) && serial_requests_supported() &&
        pty_slave_dev(fd, &dev))
        return serial_ioctl(fd, &dev, request, arg);
    if (!arg || !(is_get(request) || is_set(request)) || !pty_slave_dev(fd, &dev))
        return real_ioctl(fd, request, arg);

    if (is_get(request)) {
        const int result = real_ioctl(fd, request, arg);
        if (result == 0) {
            const int saved = errno;
            struct kernel_termios *k = (struct kernel_termios *)arg;
            k->c_cflag = overlay(&dev, k->c_cflag);
            errno = saved;
        }
        return result;
    }

    /* A set: hand the kernel a copy with CS8/no parity, never the caller's buffer. */
    if (is_termios2(request)) {
        struct termios2 copy = *(const struct termios2 *)arg;
        const tcflag_t requested = copy.c_cflag;
        copy.c_cflag = (copy.c_cflag & ~SPIED_BITS) | CS8;
        const int result = real_ioctl(fd, request, &copy);
        if (result == 0) {
            const int saved = errno;
            const unsigned baud =
                (requested & CBAUD) == BOTHER ? copy.c_ospeed : baud_of((speed_t)(requested & CBAUD));
            record(fd, &dev, requested, baud);
            errno = saved;
        }
        return result;
    }
    struct kernel_termios_full
    {
        struct kernel_termios head;
        cc_t c_line;
        cc_t c_cc[19];
    } copy = *(const struct kernel_termios_full *)arg;
    const tcflag_t requested = copy.head.c_cflag;
    copy.head.c_cflag = (copy.head.c_cflag & ~SPIED_BITS) | CS8;
    const int result = real_ioctl(fd, request, &copy);
    if (result == 0) {
        const int saved = errno;
        record(fd, &dev, requested, baud_of((speed_t)(requested & CBAUD)));
        errno = saved;
    }
    return result;
}
