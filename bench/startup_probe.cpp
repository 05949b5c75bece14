// Starts the tool as main() does and reports, once the main window has been painted for the first time, the
// wall-clock time in ns and the peak resident memory in KiB, then quits. bench/startup.sh takes the time
// before it starts the process, so the difference covers loading, Qt's start-up and the first paint.
#include "mainwindow.h"

#include <QApplication>
#include <QEvent>
#include <QTimer>

#include <cstdio>
#include <ctime>

#include <sys/resource.h>

namespace {

class FirstPaint : public QObject
{
public:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && !seen) {
            seen = true;
            // Report after the paint has been done, not when it is about to start.
            QTimer::singleShot(0, [] {
                timespec now{};
                clock_gettime(CLOCK_REALTIME, &now);
                rusage usage{};
                getrusage(RUSAGE_SELF, &usage);
                std::printf("shown_ns %lld\npeak_kib %ld\n",
                            static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec, usage.ru_maxrss);
                std::fflush(stdout);
                QApplication::quit();
            });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    bool seen = false;
};

} // namespace

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    MainWindow window;
    FirstPaint probe;
    window.installEventFilter(&probe);
    window.show();
    return application.exec();
}
