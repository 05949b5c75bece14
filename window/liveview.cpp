/*
 * Shows the telegrams of one device as text fields and two plots, and records them to a CSV file
 * on request. start() first talks to the device through m_session; if it answers with another
 * protocol, the window waits for the protocol button, otherwise the session is closed and listen()
 * hands the port to a TelegramWatch. From then on the watch's signals drive take(), lose() and
 * cameBack(), which feed the two series, the status line and, while it exists, m_log. Session and
 * watch use the same port in turn, so the session is closed before listen() is called.
 */
#include "liveview.h"

#include "settings/writetable.h"
#include "telegramwatch.h"
#include "ui_liveview.h"
#include "windowtexts.h"

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLocale>
#include <QMessageBox>
#include <QTimer>

namespace {

// How often the plots move on without a telegram.
constexpr int scrollMs = 5000;

// The meter protocol whose device sends telegrams by itself.
constexpr int telegramProtocol = 2;

// take() picks the field and the series by these codes; values with other codes are not shown,
// though the log still gets the whole telegram.
const QString readingCode = QStringLiteral("3.0.0");
const QString flowCode = QStringLiteral("1.7.0");

const qint64 hourMs = 60LL * 60 * 1000;
// The combo box index selects the row, so the rows must keep the order of the box's entries.
const struct
{
    int hours;
    const char *text; // for the screen reader: "... in der letzten Stunde"
} spans[] = {{1, "letzten Stunde"},
             {3, "letzten 3 Stunden"},
             {6, "letzten 6 Stunden"},
             {12, "letzten 12 Stunden"},
             {24, "letzten 24 Stunden"}};

const QLocale german(QLocale::German, QLocale::Germany);

QString timeOfDay(const QDateTime &time)
{
    return time.toString(QStringLiteral("HH:mm:ss"));
}

// "m3" and "m3/h" as they are written.
QString unitText(const QString &unit)
{
    QString text = unit;
    return text.replace(QStringLiteral("m3"), QStringLiteral("m³"));
}

// Counts the digits after the dot so that the German text keeps the device's precision, trailing
// zeros included: "4711.2520" has size 9 and its dot at 4, giving 9 - 4 - 1 = 4; "12" gives 0.
int decimalsOf(const QString &value)
{
    const int dot = value.indexOf(QLatin1Char('.'));
    return dot < 0 ? 0 : int(value.size()) - dot - 1;
}

} // namespace

LiveView::LiveView(const QString &portName, const QString &serial, QWidget *parent)
    : QDialog(parent), ui(new Ui_LiveView), m_port(portName), m_serial(serial)
{
    ui->setupUi(this);
    setWindowFlags(windowFlags() | Qt::WindowMaximizeButtonHint);
    ui->pushButtonProtocol->hide();
    ui->plotZaehlerstand->setSeries(&m_reading, QStringLiteral("Zählerstand"), QStringLiteral("m³"), 4);
    ui->plotDurchfluss->setSeries(&m_flow, QStringLiteral("Durchfluss"), QStringLiteral("m³/h"), 3);
    // No index change reports the box's initial entry, so the slot is called by hand to give both
    // plots their first span and end.
    on_comboBoxSpan_currentIndexChanged(ui->comboBoxSpan->currentIndex());
    ui->lineEditZaehlerstand->setPlaceholderText(QStringLiteral("–"));
    ui->lineEditDurchfluss->setPlaceholderText(QStringLiteral("–"));
    showDevice();

    auto *scroll = new QTimer(this);
    connect(scroll, &QTimer::timeout, this, &LiveView::refreshPlots);
    scroll->start(scrollMs);
    // Identifying blocks for a few seconds: the window is shown first.
    QTimer::singleShot(0, this, &LiveView::start);
}

LiveView::~LiveView()
{
    // The watch goes first, so that its reports end before the widgets they write to are deleted.
    m_watch.reset();
    m_session.close();
    delete ui;
}

void LiveView::showStatus(const QString &text)
{
    ui->labelStatus->setText(text);
    // A change the user must hear even while the focus is elsewhere.
    if (QAccessible::isActive()) {
        QAccessibleEvent event(ui->labelStatus, QAccessible::Alert);
        QAccessible::updateAccessibility(&event);
    }
}

void LiveView::showDevice()
{
    QStringList parts;
    if (!m_identification.isEmpty())
        parts << m_identification;
    if (!m_firmware.isEmpty())
        parts << QStringLiteral("Firmware ") + m_firmware;
    parts << (m_serial.isEmpty() ? QStringLiteral("Adapter an %1").arg(m_port)
                                 : QStringLiteral("Adapter %1 an %2").arg(m_serial, m_port));
    ui->lineEditDevice->setText(parts.join(QStringLiteral(", ")));
    // Keeps the start of a long text in view, as setText() leaves the cursor at the end.
    ui->lineEditDevice->setCursorPosition(0);
}

void LiveView::start()
{
    showStatus(QStringLiteral("Verbinde mit %1 …").arg(m_port));
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // Lets the status text and the wait cursor appear before connectDevice() blocks this thread.
    QCoreApplication::processEvents();
    const ConnectResult connected = m_session.connectDevice(m_port);
    QApplication::restoreOverrideCursor();
    switch (connected.status) {
    case ConnectResult::OpenFailed:
        showStatus(QStringLiteral("COM-Port konnte nicht geöffnet werden. ") + connected.errorText);
        return;
    case ConnectResult::NoReply:
        // A device that only sends may still be heard.
        break;
    case ConnectResult::Connected:
        m_firmware = connected.version.versionLine.trimmed();
        showDevice();
        if (connected.lineSetting != telegramProtocol) {
            // The line setting that answered is the device's meter protocol.
            showStatus(QStringLiteral("Das Gerät sendet keine Telegramme: Protokoll %1 eingestellt")
                           .arg(connected.lineSetting));
            ui->pushButtonProtocol->show();
            // The session stays open here, because the protocol button writes through it.
            return;
        }
        break;
    }
    // Reached after no reply or with the telegram protocol already set. The watch opens the port
    // itself, so it has to be released first.
    m_session.close();
    listen();
}

void LiveView::listen()
{
    // The signals are connected before start(), so that not even the first report is missed.
    m_watch = std::make_unique<TelegramWatch>(m_port, m_serial);
    // From the watch's thread, queued: the window takes each report in its own thread.
    connect(m_watch.get(), &TelegramWatch::listening, this, [this](const QString &portName) {
        // Makes the next telegram replace the waiting text once; later ones leave the status line
        // alone.
        m_waiting = true;
        showStatus(QStringLiteral("Warte auf Telegramme an %1 …").arg(portName));
    });
    connect(m_watch.get(), &TelegramWatch::received, this, &LiveView::take);
    connect(m_watch.get(), &TelegramWatch::lost, this, &LiveView::lose);
    connect(m_watch.get(), &TelegramWatch::back, this, &LiveView::cameBack);
    connect(m_watch.get(), &TelegramWatch::failed, this, &LiveView::stopListening);
    m_watch->start();
}

void LiveView::stopListening(const QString &reason)
{
    showStatus(reason);
}

void LiveView::on_pushButtonProtocol_clicked()
{
    // The write the main window's protocol Set button makes, with its texts.
    const WriteCommand *command = findWriteCommand(QStringLiteral("METERPROTOCOL"));
    // processEvents() below would deliver a second click, which must not start another write
    // inside this one.
    ui->pushButtonProtocol->setEnabled(false);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    showStatus(QString::fromUtf8(command->statusText));
    QCoreApplication::processEvents();
    const WriteStatus status =
        m_session.writeSetting(QStringLiteral("METERPROTOCOL"), QString::number(telegramProtocol));
    QApplication::restoreOverrideCursor();
    ui->pushButtonProtocol->setEnabled(true);
    switch (status) {
    case WriteStatus::Accepted:
        QMessageBox::information(this, WindowTexts::messageTitle, WindowTexts::writeAccepted);
        ui->pushButtonProtocol->hide();
        m_session.close();
        listen();
        return;
    case WriteStatus::Refused:
        QMessageBox::critical(this, WindowTexts::messageTitle, WindowTexts::writeRefused);
        break;
    case WriteStatus::NoReply:
    case WriteStatus::UnknownKey:
        QMessageBox::critical(this, WindowTexts::messageTitle, WindowTexts::writeNoReply);
        break;
    }
    // The write's own status text is still showing, so the reason for the silence is put back. The
    // button stays visible for another try.
    showStatus(QStringLiteral("Das Gerät sendet keine Telegramme: Protokoll %1 eingestellt")
                   .arg(m_session.lineSetting()));
}

void LiveView::take(const ObisTelegram &telegram, const QDateTime &now)
{
    if (m_log) {
        // Logged before anything is displayed, with the unchanged values of the telegram. Any
        // notice the log returns goes to the status line.
        const QString notice = m_log->append(TelegramLog::recordsOf(telegram, now, m_serial, m_port));
        if (!notice.isEmpty())
            showStatus(notice);
    }
    const qint64 ms = now.toMSecsSinceEpoch();
    for (const ObisValue &value : telegram.values) {
        bool number = false;
        // A value that is not a number is shown as it came but not plotted.
        const double parsed = value.value.toDouble(&number);
        QLineEdit *field = nullptr;
        if (value.code == readingCode) {
            field = ui->lineEditZaehlerstand;
            if (number)
                m_reading.append(ms, parsed);
        } else if (value.code == flowCode) {
            field = ui->lineEditDurchfluss;
            if (number)
                m_flow.append(ms, parsed);
        }
        if (field) {
            // "4711.2520" with unit "m3" becomes "4.711,2520 m³": German separators, with as many
            // decimals as the device sent.
            const QString shown =
                number ? german.toString(parsed, 'f', decimalsOf(value.value)) : value.value;
            field->setText(shown + QLatin1Char(' ') + unitText(value.unit));
        }
    }
    ui->lineEditTelegramTime->setText(german.toString(now, QStringLiteral("dd.MM.yyyy HH:mm:ss")));
    // The device line is rebuilt only when the identification changes, not with each telegram.
    if (telegram.identification != m_identification) {
        m_identification = telegram.identification;
        showDevice();
    }
    if (m_waiting) {
        m_waiting = false;
        showStatus(QStringLiteral("Empfange Telegramme an %1.").arg(m_port));
    }
    refreshPlots();
}

void LiveView::lose(const QString &reason, const QDateTime &went)
{
    // Kept for cameBack(), which logs the gap from this time to the return.
    m_went = went;
    m_reading.appendGap(went.toMSecsSinceEpoch());
    m_flow.appendGap(went.toMSecsSinceEpoch());
    // The bool from endsWith() counts as 0 or 1, so chopped() removes just a final full stop,
    // which would look wrong inside the brackets.
    showStatus(QStringLiteral("Adapter %1 getrennt um %2 (%3); warte auf ihn.")
                   .arg(m_serial, timeOfDay(went), reason.chopped(reason.endsWith(QLatin1Char('.')))));
    refreshPlots();
}

void LiveView::cameBack(const QString &portName, const QDateTime &time)
{
    if (m_log) {
        const QString notice = m_log->append({TelegramLog::gapRecord(m_went, time, m_serial, portName)});
        if (!notice.isEmpty())
            showStatus(notice);
    }
    // The adapter may return under another port name; the old one is saved for the message before
    // m_port takes the new one, which later log records then carry.
    const QString before = m_port;
    m_port = portName;
    showDevice();
    showStatus(QStringLiteral("Adapter %1 wieder da um %2 (vorher %3), an %4.")
                   .arg(m_serial, timeOfDay(time), before, portName));
}

// Moves the right edge of both plots to the same moment, so they stay aligned and run on even when
// no telegram arrives.
void LiveView::refreshPlots()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    ui->plotZaehlerstand->setEnd(now);
    ui->plotDurchfluss->setEnd(now);
}

void LiveView::on_comboBoxSpan_currentIndexChanged(int index)
{
    // A combo box reports -1 when nothing is selected; the upper bound guards the table.
    if (index < 0 || index >= int(sizeof spans / sizeof spans[0]))
        return;
    // Hours to milliseconds: 3 hours give 3 * 3,600,000 = 10,800,000.
    const qint64 span = spans[index].hours * hourMs;
    const QString text = QString::fromUtf8(spans[index].text);
    ui->plotZaehlerstand->setSpan(span, text);
    ui->plotDurchfluss->setSpan(span, text);
    refreshPlots();
}

void LiveView::on_pushButtonRecord_clicked()
{
    // m_log is itself the recording state: set while recording, null otherwise.
    if (m_log)
        stopRecording();
    else
        startRecording();
}

void LiveView::startRecording()
{
    QString path = QFileDialog::getSaveFileName(
        this, QStringLiteral("Aufzeichnen"), QStringLiteral("messwerte.csv"),
        QStringLiteral("CSV-Dateien (*.csv)"), nullptr, QFileDialog::DontConfirmOverwrite);
    if (path.isEmpty())
        return;
    // Another ending is kept and extended, so "werte.txt" becomes "werte.txt.csv", while
    // "werte.CSV" stays as it is.
    if (QFileInfo(path).suffix().compare(QLatin1String("csv"), Qt::CaseInsensitive) != 0)
        path += QStringLiteral(".csv");
    auto log = std::make_unique<TelegramLog>(path, false);
    QString error;
    // The log becomes m_log only once it is open. After a failure the window stays in its
    // non-recording state, and take() never sees a log that did not open.
    if (!log->open(QDateTime::currentDateTime(), &error)) {
        QMessageBox::critical(this, WindowTexts::messageTitle, error);
        return;
    }
    m_log = std::move(log);
    ui->pushButtonRecord->setText(QStringLiteral("Aufzeichnung beenden"));
    ui->labelRecording->setText(QStringLiteral("Aufzeichnung in %1").arg(QDir::toNativeSeparators(path)));
}

void LiveView::stopRecording()
{
    // Destroying the log ends the recording; take() and cameBack() skip logging from here on,
    // while listening goes on.
    m_log.reset();
    ui->pushButtonRecord->setText(QStringLiteral("Aufzeichnen…"));
    ui->labelRecording->clear();
}

void LiveView::on_pushButtonClose_clicked()
{
    close();
}
