/*
 * Opens the live view on the port chosen in the main window, after giving up the window's own
 * connection, and blocks until the view closes. Without a chosen port it only asks for one.
 */
#include "mainwindow.h"
#include "windowtexts.h"

#include "link/gasports.h"
#include "liveview.h"
#include "ui_mainwindow.h"

#include <QMessageBox>

void MainWindow::on_actionMesswerte_triggered()
{
    const QString portName = chosenPortName(portList, ui->C_Port->currentText());
    if (portName.isEmpty()) {
        QMessageBox::information(this, WindowTexts::messageTitle,
                                 QStringLiteral("Bitte wählen Sie einen COM-Port."));
        return;
    }
    // The live view listens on the port by itself.
    if (ui->C_Verbinden->text() == WindowTexts::disconnectCaption)
        on_C_Verbinden_clicked();

    QString serial;
    // A port missing from the list leaves the serial number empty; of several matches the last one
    // counts.
    for (const PortEntry &entry : portList) {
        if (entry.portName == portName)
            serial = entry.serialNumber;
    }
    LiveView view(portName, serial, this);
    view.exec();
}
