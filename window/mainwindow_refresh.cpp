#include "mainwindow.h"

#include "gasportlist.h"
#include "link/serialinfo.h"
#include "ui_mainwindow.h"

#include <QApplication>
#include <QCoreApplication>

void MainWindow::on_C_Refresh_clicked()
{
    QApplication::setOverrideCursor(Qt::WaitCursor);
    ui->C_Verbinden->setEnabled(false);
    ui->C_Refresh->setEnabled(false);
    // Show the disabled buttons and the cursor before the blocking work.
    QCoreApplication::processEvents();

    listGasPorts(*portDiscovery, portList, *ui->C_Port);

    ui->C_Refresh->setEnabled(true);
    ui->C_Verbinden->setEnabled(true);
    QApplication::restoreOverrideCursor();
}
