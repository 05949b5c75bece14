#pragma once

#include "link/devicesession.h"
#include "link/portentry.h"

#include <QList>
#include <QMap>
#include <QMainWindow>
#include <QSerialPort>

#include <functional>

class QLabel;
struct JournalEntry;
class serialinfo;
class Ui_MainWindow;

class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // Test seams: every FTDI port the last refresh found (also those not offered in the list), and the
    // discovery that found them.
    const QList<PortEntry> &knownPorts() const { return portList; }
    const serialinfo &portFinder() const { return *portDiscovery; }

private slots:
    void on_C_Refresh_clicked();
    void on_actionFirmware_Update_triggered();
    void on_actionMesswerte_triggered();
    void on_actionBeenden_triggered();
    void on_C_Verbinden_clicked();
    void on_pushButtonReadSettings_clicked();
    void on_pushButtonSetProtokoll_clicked();
    void on_pushButtonSetBezugImpulse_clicked();
    void on_pushButtonSetBezugZaehlerstand_clicked();
    void on_pushButtonHelp1_clicked();
    void on_pushButtonSetDeviceAddress_clicked();
    void on_pushButtonSetWifiChannel_clicked();
    void on_pushButtonSetWifiTxPower_clicked();
    void on_pushButtonSetWifiGain_clicked();
    void on_actionFirmware_Update_mit_Sicherung_triggered();
    void on_actionEinstellungen_sichern_triggered();
    void on_actionEinstellungen_wiederherstellen_triggered();

private:
    void setConnectionControlsEnabled(bool enabled);
    void setConfigurationControlsEnabled(bool enabled);
    // Keys for the main actions and menus, for work without a mouse
    void addKeys();

    // Connect and identify
    void connectDevice();
    void disconnectDevice();
    void evaluateVersionLine(const QString &versionLine);
    void applyVariantVisibility();
    void showAdapterSerial(const QString &portName);
    void offerPendingUpdate(const QString &portName, bool deviceAnswers);
    void discardPendingUpdate(const QString &serial, const JournalEntry &pending);

    // Settings readout and write
    void showReadValue(int row, const QString &value);
    void applySetting(const QString &key, const std::function<QString()> &value);
    void writeSetting(const QString &key, const QString &value);
    void showReadValues(const QMap<QString, QString> &values);

    Ui_MainWindow *ui;
    QLabel *connectionLabel;
    QLabel *statusTextLabel;
    serialinfo *portDiscovery;
    QList<PortEntry> portList;
    QSerialPort serialPort;
    DeviceSession session; // the device protocol, on serialPort
    bool variantWS;
    bool variantW;
    QString connectedSerial; // the adapter's serial number while connected
};
