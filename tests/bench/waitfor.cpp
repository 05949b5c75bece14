/*
 * Tests the condition before the clock, so one that already holds succeeds even with a timeout of
 * 0.
 */
#include "waitfor.h"

#include <QElapsedTimer>
#include <QThread>

bool waitFor(const std::function<bool()> &condition, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QThread::msleep(2);
    }
    return true;
}
