/*
 * Runs the main window's event loop, with nested scopes that destroy the window before the
 * application it needs.
 */
#include "applicationsetup.h"
#include "mainwindow.h"

int main(int argc, char *argv[])
{
    int result = 0;
    {
        const std::unique_ptr<QApplication> application = createApplication(argc, argv);
        {
            MainWindow window;
            window.show();
            result = application->exec();
        }
    }
    return result;
}
