#include "mainwindow.h"
#include "windowtexts.h"

#include "fwupdate.h"
#include "ui_mainwindow.h"

void MainWindow::on_actionFirmware_Update_triggered()
{
    // The worker needs the port for itself.
    if (ui->C_Verbinden->text() == WindowTexts::disconnectCaption)
        on_C_Verbinden_clicked();

    fwupdate dialog(nullptr);
    dialog.exec();
}
