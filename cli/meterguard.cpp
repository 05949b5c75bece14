#include "meterguard.h"

#include <QFile>

#include <cstdio>

MeterGuard::MeterGuard(const QString &file) : m_file(file) {}

bool MeterGuard::load(QString *error)
{
    if (m_file.isEmpty() || !QFile::exists(m_file))
        return true;
    QFile input(m_file);
    if (!input.open(QIODevice::ReadOnly)) {
        *error =
            QStringLiteral("Zustandsdatei %1 lässt sich nicht lesen: %2").arg(m_file, input.errorString());
        return false;
    }
    bool ok = false;
    const double value = input.readAll().trimmed().toDouble(&ok);
    if (!ok) {
        *error = QStringLiteral("Zustandsdatei %1 enthält keinen Zählerstand.").arg(m_file);
        return false;
    }
    m_last = value;
    return true;
}

MeterGuard::Verdict MeterGuard::take(double reading)
{
    if (m_last && reading < *m_last) {
        if (++m_lowerInRow < lowerInRowNeeded)
            return Verdict::HoldBack;
        m_lowerInRow = 0;
        m_last = reading;
        save();
        return Verdict::PublishFall;
    }
    m_lowerInRow = 0;
    const bool changed = !m_last || reading != *m_last;
    m_last = reading;
    if (changed)
        save();
    return Verdict::Publish;
}

void MeterGuard::save()
{
    if (m_file.isEmpty())
        return;
    // Written beside and renamed over: a killed monitor leaves the old reading or the new one, never half.
    // No fsync: one small write per change of the reading, and the kernel's write-back spares an SD card.
    const QString temporary = m_file + QStringLiteral(".neu");
    QFile output(temporary);
    const QByteArray text = QByteArray::number(*m_last, 'f', 4) + '\n';
    if (!output.open(QIODevice::WriteOnly | QIODevice::Truncate) || output.write(text) != text.size()) {
        m_saveError = QStringLiteral("Zustandsdatei %1 lässt sich nicht schreiben: %2")
                          .arg(m_file, output.errorString());
        return;
    }
    output.close();
    if (::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(m_file).constData()) != 0) {
        m_saveError = QStringLiteral("Zustandsdatei %1 lässt sich nicht ersetzen.").arg(m_file);
        return;
    }
    m_saveError.clear();
}
