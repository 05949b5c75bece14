/*
 * Shows one MainWindow until the event loop ends; inner scopes destroy window, then application.
 */
#include "app/mainwindow.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    int result = 0;
    {
        QApplication application(argc, argv);
        {
            MainWindow window;
            window.show();
            result = application.exec();
        }
    }
    return result;
}
