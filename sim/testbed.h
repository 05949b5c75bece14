#pragma once

#include <QMap>
#include <QString>

// Fake FTDI USB-serial adapters built with umockdev. Each adapter's tty node is a pty whose master end the
// caller drives (usually through SimDevice). The process must run under umockdev-wrapper.
class Testbed
{
public:
    struct Adapter
    {
        QString ttyName = QStringLiteral("ttyUSB0");
        QString serial = QStringLiteral("FT1234AB");
        QString product = QStringLiteral("TALVENOR_GAS");
        QString manufacturer = QStringLiteral("FTDI");
        QString vendorId = QStringLiteral("0403");
        QString productId = QStringLiteral("6001");
    };

    Testbed();
    ~Testbed();
    Testbed(const Testbed &) = delete;
    Testbed &operator=(const Testbed &) = delete;

    // Returns the pty master fd behind /dev/<ttyName> (owned by the testbed), -1 on failure. A name freed by
    // removeAdapter() can be plugged in again; it gets a new pty and a new master fd.
    int addAdapter(const Adapter &adapter);
    // Unplugs the adapter at the udev/sysfs level; its master fd stays open until the testbed goes, so that a
    // simulator still running on it never writes into a reused descriptor.
    bool removeAdapter(const QString &ttyName);
    // Adds raw umockdev-record text, for tests with odd sysfs data.
    bool addFromString(const QString &description);
    QString sysfsRoot() const;

    // The umockdev-record text addAdapter() uses for an adapter (USB device, interface, usb-serial, tty).
    static QString describe(const Adapter &adapter, int usbPort, int minor);

private:
    struct Plugged
    {
        QString usbPath; // sysfs path of its USB device
        QString pts;     // the pty slave it was given, /dev/pts/N
        int master = -1;
    };

    void forgetPty(Plugged &plugged);
    void forgetFreedPtys();

    void *m_bed = nullptr; // UMockdevTestbed*, kept opaque so that glib stays out of Qt code
    QMap<QString, Plugged> m_plugged;
    QMap<QString, int> m_timesAdded; // ttyName -> how often it was plugged in
    int m_nextPort = 1;
};
