#include "app/mainwindow.h"
#include "app/protocolinfo.h"

void MainWindow::on_pushButtonHelp1_clicked()
{
    // No parent: a window of its own, yet exec() still blocks the main window until it closes.
    protocolinfo dialog;
    dialog.exec();
}
