// glib must come before Qt: its headers use the word "signals".
#include <umockdev.h>

#include "sim/testbed.h"

#include <QDebug>
#include <QFile>
#include <QRegularExpression>

#include <stdlib.h>

namespace {

UMockdevTestbed *testbedOf(void *bed)
{
    return static_cast<UMockdevTestbed *>(bed);
}

const char usbRoot[] = "/sys/devices/pci0000:00/0000:00:14.0/usb1";

} // namespace

Testbed::Testbed()
{
    m_bed = umockdev_testbed_new();
    if (!umockdev_in_mock_environment())
        qWarning("Testbed: not running under umockdev-wrapper, the fake adapters will not be visible");
}

Testbed::~Testbed()
{
    // Unreferencing the testbed closes the pty masters and removes its root folder.
    if (m_bed)
        g_object_unref(testbedOf(m_bed));
}

QString Testbed::describe(const Adapter &a, int usbPort, int minor)
{
    const QString usb = QStringLiteral("%1/1-%2").arg(QLatin1String(usbRoot)).arg(usbPort);
    const QString iface = QStringLiteral("%1/1-%2:1.0").arg(usb).arg(usbPort);
    const QString serialNode = QStringLiteral("%1/%2").arg(iface, a.ttyName);
    const QString tty = QStringLiteral("%1/tty/%2").arg(serialNode, a.ttyName);
    const QString devnum = QStringLiteral("%1").arg(usbPort + 1, 3, 10, QLatin1Char('0'));
    const QString idSerial = QStringLiteral("%1_%2_%3").arg(a.manufacturer, a.product, a.serial);
    const QString sysPrefix = QStringLiteral("/sys");
    auto strip = [&](const QString &path) { return path.mid(sysPrefix.size()); };

    QString text;
    // The tty first: umockdev-record lists a device before its parents.
    text += QStringLiteral("P: %1\n").arg(strip(tty));
    text += QStringLiteral("N: %1\n").arg(a.ttyName);
    text += QStringLiteral("E: DEVNAME=/dev/%1\n").arg(a.ttyName);
    text += QStringLiteral("E: MAJOR=188\nE: MINOR=%1\n").arg(minor);
    text += QStringLiteral("E: SUBSYSTEM=tty\n");
    text += QStringLiteral("E: ID_BUS=usb\n");
    text += QStringLiteral("E: ID_VENDOR=%1\n").arg(a.manufacturer);
    text += QStringLiteral("E: ID_VENDOR_ENC=%1\n").arg(a.manufacturer);
    text += QStringLiteral("E: ID_VENDOR_ID=%1\n").arg(a.vendorId);
    text += QStringLiteral("E: ID_MODEL=%1\n").arg(a.product);
    text += QStringLiteral("E: ID_MODEL_ENC=%1\n").arg(a.product);
    text += QStringLiteral("E: ID_MODEL_ID=%1\n").arg(a.productId);
    text += QStringLiteral("E: ID_SERIAL=%1\n").arg(idSerial);
    text += QStringLiteral("E: ID_SERIAL_SHORT=%1\n").arg(a.serial);
    text += QStringLiteral("E: ID_USB_DRIVER=ftdi_sio\n");
    text += QStringLiteral("E: ID_USB_INTERFACE_NUM=00\n");
    text += QStringLiteral("A: dev=188:%1\n\n").arg(minor);

    text += QStringLiteral("P: %1\n").arg(strip(serialNode));
    text += QStringLiteral("E: DRIVER=ftdi_sio\nE: SUBSYSTEM=usb-serial\n");
    text += QStringLiteral("A: port_number=0\n\n");

    text += QStringLiteral("P: %1\n").arg(strip(iface));
    text += QStringLiteral("E: DEVTYPE=usb_interface\nE: DRIVER=ftdi_sio\nE: SUBSYSTEM=usb\n");
    text += QStringLiteral("E: INTERFACE=255/255/255\n");
    text += QStringLiteral("A: bInterfaceClass=ff\nA: bInterfaceNumber=00\nA: bNumEndpoints=02\n");
    text += QStringLiteral("A: interface=%1\n\n").arg(a.product);

    text += QStringLiteral("P: %1\n").arg(strip(usb));
    text += QStringLiteral("N: bus/usb/001/%1\n").arg(devnum);
    text += QStringLiteral("E: DEVNAME=/dev/bus/usb/001/%1\n").arg(devnum);
    text += QStringLiteral("E: DEVTYPE=usb_device\nE: DRIVER=usb\nE: SUBSYSTEM=usb\n");
    text += QStringLiteral("E: PRODUCT=%1/%2/600\n")
                .arg(a.vendorId.toInt(nullptr, 16), 0, 16)
                .arg(a.productId.toInt(nullptr, 16), 0, 16);
    text += QStringLiteral("E: ID_VENDOR=%1\nE: ID_VENDOR_ID=%2\n").arg(a.manufacturer, a.vendorId);
    text += QStringLiteral("E: ID_MODEL=%1\nE: ID_MODEL_ID=%2\n").arg(a.product, a.productId);
    text += QStringLiteral("E: ID_SERIAL=%1\nE: ID_SERIAL_SHORT=%2\n").arg(idSerial, a.serial);
    text += QStringLiteral("A: idVendor=%1\nA: idProduct=%2\n").arg(a.vendorId, a.productId);
    text += QStringLiteral("A: manufacturer=%1\nA: product=%2\nA: serial=%3\n")
                .arg(a.manufacturer, a.product, a.serial);
    text += QStringLiteral("A: bcdDevice=0600\nA: bDeviceClass=00\nA: bNumInterfaces= 1\n");
    text += QStringLiteral("A: busnum=1\nA: devnum=%1\nA: speed=12\n\n").arg(usbPort + 1);
    return text;
}

int Testbed::addAdapter(const Adapter &adapter)
{
    if (!m_bed || adapter.ttyName.isEmpty() || m_plugged.contains(adapter.ttyName))
        return -1;
    forgetFreedPtys();
    static const QRegularExpression trailingNumber(QStringLiteral("(\\d+)$"));
    const QRegularExpressionMatch m = trailingNumber.match(adapter.ttyName);
    const int port = m_nextPort++;
    const int minor = m.hasMatch() ? m.captured(1).toInt() : 200 + port;

    // umockdev keeps the master of every node it made under the node's name until the testbed goes, and
    // refuses the same name twice: a replugged adapter's pty is made under a name of its own, then moved.
    const int plugCount = m_timesAdded.value(adapter.ttyName);
    const QString node =
        plugCount == 0 ? adapter.ttyName : QStringLiteral("%1.plug%2").arg(adapter.ttyName).arg(plugCount);
    QString text = describe(adapter, port, minor);
    text.replace(QStringLiteral("N: %1\n").arg(adapter.ttyName), QStringLiteral("N: %1\n").arg(node));
    if (!addFromString(text))
        return -1;
    m_timesAdded[adapter.ttyName] = plugCount + 1;

    const QString devDir = sysfsRoot() + QStringLiteral("/dev/");
    const QByteArray nodePath = QStringLiteral("/dev/%1").arg(node).toLocal8Bit();
    const int master = umockdev_testbed_get_dev_fd(testbedOf(m_bed), nodePath.constData());
    if (node != adapter.ttyName && !QFile::rename(devDir + node, devDir + adapter.ttyName))
        qWarning() << "Testbed: cannot move" << node << "to" << adapter.ttyName;

    Plugged entry;
    entry.usbPath = QStringLiteral("%1/1-%2").arg(QLatin1String(usbRoot)).arg(port);
    entry.master = master;
    char name[64];
    if (master >= 0 && ::ptsname_r(master, name, sizeof name) == 0)
        entry.pts = QString::fromLocal8Bit(name);
    m_plugged.insert(adapter.ttyName, entry);
    return master;
}

bool Testbed::removeAdapter(const QString &ttyName)
{
    const auto it = m_plugged.find(ttyName);
    if (!m_bed || it == m_plugged.end())
        return false;
    // Children first: umockdev drops a device's class, bus, /sys/dev and /dev entries only for the device
    // it is asked to remove, and a later adapter of the same name would trip over the leftovers.
    const QString usb = it->usbPath;
    const QString iface =
        usb + QStringLiteral("/") + usb.section(QLatin1Char('/'), -1) + QStringLiteral(":1.0");
    const QString serialNode = iface + QStringLiteral("/") + ttyName;
    const QStringList paths{serialNode + QStringLiteral("/tty/") + ttyName, serialNode, iface, usb};
    for (const QString &path : paths)
        umockdev_testbed_remove_device(testbedOf(m_bed), path.toLocal8Bit().constData());
    // A real unplug takes the /dev node away too.
    QFile::remove(sysfsRoot() + QStringLiteral("/dev/") + ttyName);
    forgetPty(it.value());
    m_plugged.erase(it);
    return true;
}

// umockdev maps each pty slave it handed out to its device numbers; once that pty is gone, the next pty of
// that number (another adapter's) would collide with the stale entry.
void Testbed::forgetPty(Plugged &entry)
{
    if (entry.pts.isEmpty())
        return;
    QString key = entry.pts;
    key.replace(QLatin1Char('/'), QLatin1Char('_'));
    QFile::remove(sysfsRoot() + QStringLiteral("/dev/.ptymap/") + key);
    entry.pts.clear();
}

// A simulated cable pull puts /dev/null in place of the master: that pty number is free again.
void Testbed::forgetFreedPtys()
{
    for (Plugged &entry : m_plugged) {
        char name[64];
        if (!entry.pts.isEmpty() && ::ptsname_r(entry.master, name, sizeof name) != 0)
            forgetPty(entry);
    }
}

bool Testbed::addFromString(const QString &description)
{
    if (!m_bed)
        return false;
    GError *error = nullptr;
    const QByteArray text = description.toUtf8();
    const bool ok = umockdev_testbed_add_from_string(testbedOf(m_bed), text.constData(), &error);
    if (!ok) {
        qWarning() << "Testbed: cannot add device:" << (error ? error->message : "unknown error");
        if (error)
            g_error_free(error);
    }
    return ok;
}

QString Testbed::sysfsRoot() const
{
    if (!m_bed)
        return QString();
    gchar *root = umockdev_testbed_get_root_dir(testbedOf(m_bed));
    const QString result = QString::fromLocal8Bit(root);
    g_free(root);
    return result;
}
