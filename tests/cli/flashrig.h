#pragma once

// What the flash tests of veltrana-cli share: the device as found on site, its settings in one line, the
// frames that wrote, a quick image, the files the tool leaves, and the data folder its children use.
#include "devicebench.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QTemporaryDir>

// A W device set up on site: every setting away from the factory values (protocol 1, 9600 7E1, found by the
// second identify: each row quick).
inline SimDevice::State onSite()
{
    SimDevice::State state;
    state.protocol = 1;
    state.impulses = 200;
    state.meterReading = 4711.252;
    state.address = 12;
    state.channel = 5;
    state.txPower = 2;
    state.gain = 1;
    return state;
}

inline QString settingsOf(const SimDevice::State &s)
{
    return QStringLiteral("protocol=%1 impulses=%2 meter=%3 address=%4 channel=%5 tx=%6 gain=%7")
        .arg(s.protocol)
        .arg(s.impulses)
        .arg(s.meterReading, 0, 'f', 4)
        .arg(s.address)
        .arg(s.channel)
        .arg(s.txPower)
        .arg(s.gain);
}

inline int setsIn(const QList<QByteArray> &frames)
{
    int count = 0;
    for (const QByteArray &frame : frames)
        count += frame.startsWith("/?!SET") ? 1 : 0;
    return count;
}

// The sample's first records (its version string among them) and the end-of-file record: a quick image that
// still restarts the device as 1.06.
inline QString smallImage(const QTemporaryDir &dir)
{
    QFile sample(QStringLiteral(VELTRANA_SAMPLE_HEX));
    if (!sample.open(QIODevice::ReadOnly))
        return QString();
    const QList<QByteArray> lines = sample.readAll().split('\n');
    QByteArray image;
    for (int i = 0; i < 40 && i < lines.size(); ++i)
        image += lines.at(i).trimmed() + "\r\n";
    image += ":00000001FF\r\n";
    const QString path = dir.filePath(QStringLiteral("small-1.06.hex"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(image) != image.size())
        return QString();
    return path;
}

inline QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

inline QJsonObject jsonOf(const QString &path)
{
    return QJsonDocument::fromJson(contentOf(path)).object();
}

// XDG_DATA_HOME for the tool's children while a test runs (its earlier value, or its absence, comes back);
// the tool's folders inside it.
class DataHome
{
public:
    explicit DataHome(const QString &path)
        : m_path(path), m_old(qgetenv("XDG_DATA_HOME")), m_had(qEnvironmentVariableIsSet("XDG_DATA_HOME"))
    {
        qputenv("XDG_DATA_HOME", QFile::encodeName(path));
    }
    ~DataHome()
    {
        if (m_had)
            qputenv("XDG_DATA_HOME", m_old);
        else
            qunsetenv("XDG_DATA_HOME");
    }
    DataHome(const DataHome &) = delete;
    DataHome &operator=(const DataHome &) = delete;
    QString journal(const QString &serial) const
    {
        return m_path + "/veltrana-configtool/journal/" + serial + ".json";
    }
    QString backups() const { return m_path + "/veltrana-configtool/backups"; }

private:
    QString m_path;
    QByteArray m_old;
    bool m_had;
};
