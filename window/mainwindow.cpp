/*
 * Builds the main window, takes it down again and switches groups of its controls on and off. The
 * constructor sets up the form first, because the steps after it use the form's widgets. The two
 * enable methods serve the connect and backup code, which locks controls around its work on the
 * port.
 */
#include "mainwindow.h"

#include "accessibility.h"
#include "link/serialinfo.h"
#include "ui_mainwindow.h"

#include <QCoreApplication>
#include <QLabel>
#include <QStatusBar>

namespace {
// Printed with two decimals in the window title, so 1.1 would appear as 1.10.
constexpr double toolVersion = 1.04;
}

// serialPort must stay declared before session in the class: members are built in declaration
// order, and session is given serialPort here.
MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent), ui(new Ui_MainWindow), connectionLabel(nullptr), statusTextLabel(nullptr),
      portDiscovery(nullptr), serialPort(nullptr), session(serialPort), variantWS(false), variantW(false)
{
    ui->setupUi(this);
    setWindowTitle(QStringLiteral("Talvenor Elektronik - Veltrana Configtool v.") +
                   QString::number(toolVersion, 'f', 2));

    // Made without a parent, so the destructor deletes it; the labels below are children of the
    // window and go with it.
    portDiscovery = new serialinfo(nullptr);

    connectionLabel = new QLabel(QString(), this);
    statusTextLabel = new QLabel(QString(), this);
    Accessibility::makeStatusLabel(connectionLabel);
    Accessibility::makeStatusLabel(statusTextLabel);
    connectionLabel->setFrameStyle(QFrame::StyledPanel);
    statusTextLabel->setFrameStyle(QFrame::StyledPanel);
    statusTextLabel->setStyleSheet(QStringLiteral("color: rgb(0, 0, 255);"));
    statusBar()->addPermanentWidget(connectionLabel, 0);
    // Stretch 1 gives this label the width that the connection label, with stretch 0, leaves over.
    statusBar()->addPermanentWidget(statusTextLabel, 1);
    connectionLabel->setText(QStringLiteral("nicht verbunden"));
    statusTextLabel->setText(QString());

    ui->groupBoxKonfiguration->setEnabled(false);
    variantWS = false;
    variantW = false;
    statusBar()->setSizeGripEnabled(false);
    addKeys();

    // Comes last, so that the refresh finds the form and the port discovery in place.
    on_C_Refresh_clicked();
}

MainWindow::~MainWindow()
{
    delete ui;
    delete portDiscovery;
}

void MainWindow::on_actionBeenden_triggered()
{
    QCoreApplication::quit();
}

// Leaves C_Verbinden alone, so the user can still disconnect while these two are locked.
void MainWindow::setConnectionControlsEnabled(bool enabled)
{
    ui->C_Refresh->setEnabled(enabled);
    ui->C_Port->setEnabled(enabled);
}

void MainWindow::setConfigurationControlsEnabled(bool enabled)
{
    QWidget *const widgets[] = {ui->C_Refresh,
                                ui->C_Port,
                                ui->pushButtonSetBezugImpulse,
                                ui->pushButtonSetBezugZaehlerstand,
                                ui->pushButtonSetProtokoll,
                                ui->pushButtonReadSettings,
                                ui->comboBoxProtokoll,
                                ui->comboBoxBezugImpulse,
                                ui->doubleSpinBoxBezugZaehlerstand,
                                ui->pushButtonHelp1,
                                ui->doubleSpinBoxBezugWirkleistung,
                                ui->pushButtonSetDeviceAddress,
                                ui->pushButtonSetWifiChannel,
                                ui->pushButtonSetWifiTxPower,
                                ui->pushButtonSetWifiGain,
                                ui->comboBoxWifiChannel,
                                ui->comboBoxWifiTxPower,
                                ui->comboBoxWifiGain,
                                ui->spinBoxDeviceAddress};
    for (QWidget *widget : widgets)
        widget->setEnabled(enabled);
}
