#include "devicethread.h"

#include <QFileInfo>

#ifdef Q_OS_LINUX
#include <sys/syscall.h>
#include <unistd.h>
#endif

DeviceThread::DeviceThread(std::function<void()> work)
{
    m_thread.reset(QThread::create([this, work = std::move(work)] {
#ifdef Q_OS_LINUX
        m_systemId = long(::syscall(SYS_gettid));
#endif
        work();
    }));
}

DeviceThread::~DeviceThread()
{
    join();
}

bool DeviceThread::start()
{
    m_thread->start();
    return m_thread->isRunning() || m_thread->isFinished();
}

void DeviceThread::join()
{
    if (m_joined)
        return;
    m_joined = true;
    m_thread->wait();
#ifdef Q_OS_LINUX
    // Qt's threads are detached and cannot be joined; the system's list of the process's threads tells
    // when this one is gone. Its last steps take microseconds; the bound only keeps a stuck system from
    // holding the command.
    const long id = m_systemId;
    if (id == 0)
        return;
    const QString entry = QStringLiteral("/proc/self/task/%1").arg(id);
    for (int i = 0; i < 5000 && QFileInfo::exists(entry); ++i)
        QThread::usleep(1000);
#endif
}
