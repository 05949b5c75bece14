#pragma once

#include <QThread>

#include <atomic>
#include <functional>
#include <memory>

// A device's thread. join() returns when the thread has ended whole: QThread::wait() returns once the work is
// over, but the thread's own data (Qt's included) is freed after that, so a command that ends right after its
// devices could exit with that data still held, which LeakSanitizer reports as a leak.
class DeviceThread
{
public:
    explicit DeviceThread(std::function<void()> work);
    ~DeviceThread();

    // False when the system has no thread to give (a busy machine).
    bool start();
    void join();

private:
    std::unique_ptr<QThread> m_thread;
    std::atomic<long> m_systemId{0};
    bool m_joined = false;
};
