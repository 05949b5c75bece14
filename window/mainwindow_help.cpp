#include "mainwindow.h"
#include "protocolinfo.h"

void MainWindow::on_pushButtonHelp1_clicked()
{
    // No parent: a window of its own, yet exec() still blocks the main window until it closes.
    protocolinfo dialog;
    dialog.exec();
}
