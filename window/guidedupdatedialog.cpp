/*
 * Leads the user through a firmware update page by page: read the device, check the image, then
 * follow backup, transfer, restart and write-back to the result. The dialog holds the pages and
 * flags in the GUI thread, while a worker runs the job in a thread of its own. m_settings goes out
 * with startJob, and the worker's signals come back to slots that fill and turn the pages.
 * readDevice() and checkFile() are the gates before a job. m_running, m_finished and
 * m_cancelRequested decide which buttons show, so they must be set before showPage() or
 * updateButtons() runs.
 */
#include "guidedupdatedialog.h"

#include "firmware/hexfilecheck.h"
#include "firmware/hexversion.h"
#include "flashjob/flashjournal.h"
#include "flashjob/settingsbackup.h"
#include "gasportlist.h"
#include "guidedupdateworker.h"
#include "link/devicesession.h"
#include "link/gasports.h"
#include "link/serialinfo.h"
#include "ui_guidedupdatedialog.h"

#include <QApplication>
#include <QDir>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QIcon>
#include <QImageReader>
#include <QPixmap>
#include <QSettings>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <memory>

namespace {

const QString keysPicture = QStringLiteral(":/fwupdate1.png");
const QString greenStyle = QStringLiteral("color: rgb(0, 115, 0);");
const QString redStyle = QStringLiteral("color: rgb(190, 0, 0);");

// The @2x rendering on a high-density screen, as in the firmware dialog.
QPixmap picture(const QString &path)
{
    // The size asked for is that of the base picture, read by QImageReader from the file, so a
    // sharper rendering does not make the label larger.
    return QIcon(path).pixmap(QImageReader(path).size());
}

QString journalFolderOf(const FlashJobSettings &settings)
{
    // An empty folder in the settings means the default one. readDevice() and onDeviceSilent()
    // both go through here, so they look in the same journal.
    return settings.journalFolder.isEmpty() ? FlashJournal::defaultFolder() : settings.journalFolder;
}

const QString firmwareFolderKey = QStringLiteral("guidedUpdate/firmwareFolder");

// The window's own settings (the last firmware folder), in the user's configuration folder.
std::unique_ptr<QSettings> windowSettings()
{
    // IniFormat gives a file on every platform, where the native format would use the registry on
    // Windows. The object lives for one read or write; its destructor writes changes to disk.
    return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                       QStringLiteral("veltrana-configtool"), QStringLiteral("configtool"));
}

// The folder the firmware file dialog opens in: the last one a firmware came from, else the downloads.
QString firmwareFolder()
{
    // The remembered folder may be gone since, for example on a stick that was pulled out, so it
    // counts only while it still exists. The same test on the downloads folder leaves the home
    // folder as the last resort.
    const QString remembered = windowSettings()->value(firmwareFolderKey).toString();
    if (!remembered.isEmpty() && QFileInfo(remembered).isDir())
        return remembered;
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    return QFileInfo(downloads).isDir() ? downloads : QDir::homePath();
}

void rememberFirmwareFolder(const QString &image)
{
    // The path may have been typed as a relative one. Storing the absolute folder keeps it valid
    // when the program is next started from another working directory.
    windowSettings()->setValue(firmwareFolderKey, QFileInfo(image).absolutePath());
}

// What to do after a failed update; the backup keeps the settings in every case that touched the firmware.
QString nextStep(const FlashResult &result, bool transferStarted)
{
    switch (result.failure) {
    case FlashFailure::Stopped:
        // A device that restarted runs its firmware; one stopped during the transfer waits in its bootloader,
        // where only another update reaches it.
        if (!result.firmwareAfter.isEmpty())
            return QStringLiteral("Das Gerät läuft mit der neuen Firmware. Mit „Einstellungen "
                                  "wiederherstellen…“ lassen sich die Einstellungen aus der Sicherung "
                                  "zurückschreiben.");
        // Asked only after firmwareAfter: a device that has restarted also had its transfer
        // started, so the other order would tell the user that a running device waits in the
        // bootloader.
        if (transferStarted)
            return QStringLiteral("Das Gerät wartet jetzt im Bootloader. Starten Sie das Update erneut: die "
                                  "vorgemerkte Sicherung bringt danach seine Einstellungen zurück.");
        return QStringLiteral("Die Firmware wurde nicht angetastet.");
    case FlashFailure::BootloaderSilent:
        return QStringLiteral("Halten Sie beide Tasten gedrückt, bis im Display „Restart“ erscheint, und "
                              "wählen Sie „Weiter warten“; oder brechen Sie ab.");
    case FlashFailure::WrongVersion:
        return QStringLiteral("Die Einstellungen wurden nicht zurückgeschrieben; die Sicherung bleibt "
                              "vorgemerkt. Flashen Sie die richtige Datei mit „Firmware-Update mit "
                              "Sicherung…“: danach kommen die Einstellungen von vorher zurück.");
    // Both failures leave the device in the same likely state, so they share one text: a new
    // update is the way on, and the pending backup supplies the settings.
    case FlashFailure::NoRestart:
    case FlashFailure::Transfer:
        return QStringLiteral("Das Gerät wartet wahrscheinlich im Bootloader. Starten Sie das Update erneut: "
                              "die vorgemerkte Sicherung bringt danach seine Einstellungen zurück.");
    case FlashFailure::WriteBack:
        return QStringLiteral("Mit „Einstellungen wiederherstellen…“ lassen sich die Einstellungen aus der "
                              "Sicherung zurückschreiben.");
    default:
        return QStringLiteral("Es wurde nichts geflasht. Prüfen Sie Kabel, Gerät und Ordner der Sicherung "
                              "und versuchen Sie es erneut.");
    }
}

} // namespace

// An empty port preselects nothing. The constructor starts the worker's thread but no job; the
// first contact with a device is the readDevice() call queued at its end.
GuidedUpdateDialog::GuidedUpdateDialog(const QString &port, QWidget *parent)
    : QDialog(parent), ui(new Ui_GuidedUpdateDialog), portDiscovery(new serialinfo())
{
    ui->setupUi(this);
    resize(760, 460);
    // The step list as wide as its longest name.
    ui->listSteps->setMaximumWidth(ui->listSteps->sizeHintForColumn(0) + 4 * ui->listSteps->frameWidth() +
                                   ui->listSteps->fontMetrics().averageCharWidth() * 2);
    ui->labelHinweis->hide();
    // The device picture shows the keys only while they are to be held; otherwise there is none (the plain
    // picture is a blank white box).
    ui->labelUpdate->setPixmap(picture(keysPicture));
    ui->labelUpdate->hide();
    ui->pushButtonOpenFolder->setEnabled(false);

    listGasPorts(*portDiscovery, portList, *ui->C_Port);
    for (int i = 0; i < ui->C_Port->count(); ++i) {
        // The test for an empty port keeps a call without a wish from matching an entry for which
        // chosenPortName() finds no name.
        if (!port.isEmpty() && chosenPortName(portList, ui->C_Port->itemText(i)) == port)
            ui->C_Port->setCurrentIndex(i);
    }
    // activated comes from a choice by the user and not from setCurrentIndex(), so neither the
    // preselection above nor a refill of the list reads the device by itself. Code that changes
    // the choice has to call readDevice() on its own.
    connect(ui->C_Port, QOverload<int>::of(&QComboBox::activated), this, [this] { readDevice(); });
    // editingFinished comes with Enter or when the field loses focus, not from setText(). That is
    // why on_pushButtonSelectPath_clicked() calls checkFile() itself.
    connect(ui->lineEditFirmwareFile, &QLineEdit::editingFinished, this, [this] { checkFile(); });

    m_thread = new QThread(this);
    // The worker gets no parent because Qt does not move an object that has one to another thread.
    // The destructor therefore deletes it by hand.
    m_worker = new GuidedUpdateWorker();
    m_worker->moveToThread(m_thread);
    // The job runs in the worker's thread; its events come back here queued.
    connect(this, &GuidedUpdateDialog::startJob, m_worker, &GuidedUpdateWorker::run);
    connect(m_worker, &GuidedUpdateWorker::deviceSilent, this, &GuidedUpdateDialog::onDeviceSilent);
    connect(m_worker, &GuidedUpdateWorker::backupReady, this, &GuidedUpdateDialog::onBackupReady);
    connect(m_worker, &GuidedUpdateWorker::keysAwaited, this, &GuidedUpdateDialog::onKeysAwaited);
    connect(m_worker, &GuidedUpdateWorker::progress, this, &GuidedUpdateDialog::onProgress);
    connect(m_worker, &GuidedUpdateWorker::transferEnded, this, &GuidedUpdateDialog::onTransferEnded);
    connect(m_worker, &GuidedUpdateWorker::restartAwaited, this, &GuidedUpdateDialog::onRestartAwaited);
    connect(m_worker, &GuidedUpdateWorker::versionsKnown, this, &GuidedUpdateDialog::onVersionsKnown);
    connect(m_worker, &GuidedUpdateWorker::settingRestored, this, &GuidedUpdateDialog::onSettingRestored);
    connect(m_worker, &GuidedUpdateWorker::finished, this, &GuidedUpdateDialog::onFinished);
    m_thread->start();

    showPage(DevicePage);
    // The device is read when the page opens, once the dialog is up.
    QTimer::singleShot(0, this, [this] { readDevice(); });
}

// The order matters. cancel() is called directly, since a queued call would wait behind the
// running job; quit() then ends the event loop once the job has returned, and wait() blocks until
// the thread is done. Only after that can the worker be deleted from this thread.
GuidedUpdateDialog::~GuidedUpdateDialog()
{
    m_worker->cancel();
    m_thread->quit();
    m_thread->wait();
    delete m_worker;
    delete portDiscovery;
    delete ui;
}

// The values of Page serve as indexes into the stacked pages and, in showPage(), as rows of the
// step list. Enum, pages and steps must keep the same order; onSettingRestored() also relies on it
// when it compares pages with "<".
GuidedUpdateDialog::Page GuidedUpdateDialog::page() const
{
    return static_cast<Page>(ui->stackedPages->currentIndex());
}

QString GuidedUpdateDialog::chosenPort() const
{
    return chosenPortName(portList, ui->C_Port->currentText());
}

// Looks up the adapter's serial number by port name in portList. The result is empty when no port
// is chosen. The serial is the key under which the journal is asked for a pending backup, so it
// has to belong to the port chosen at that moment.
QString GuidedUpdateDialog::chosenSerial() const
{
    const QString port = chosenPort();
    for (const PortEntry &entry : portList) {
        if (!port.isEmpty() && entry.portName == port)
            return entry.serialNumber;
    }
    return QString();
}

// Turns to a page, sets its step in bold and the others back to normal. It ends in
// updateButtons(), so callers change m_running and m_finished first; otherwise the buttons would
// show the state before.
void GuidedUpdateDialog::showPage(Page page)
{
    ui->stackedPages->setCurrentIndex(page);
    for (int i = 0; i < ui->listSteps->count(); ++i) {
        QFont font = ui->listSteps->item(i)->font();
        font.setBold(i == page);
        ui->listSteps->item(i)->setFont(font);
    }
    updateButtons();
}

// Derives the buttons and inputs from three states: choosing (neither running nor finished),
// running, and finished. Call it after a change to the flags, m_result or m_deviceUsable that does
// not go through showPage().
void GuidedUpdateDialog::updateButtons()
{
    const Page current = page();
    const bool choosing = !m_running && !m_finished;
    ui->pushButtonBack->setVisible(choosing && current == FilePage);
    ui->pushButtonNext->setVisible(choosing);
    // On the file page the button stays enabled even without a good file, because the click runs
    // checkFile(), which then shows the reason. On the device page a device that cannot be updated
    // blocks the way.
    ui->pushButtonNext->setEnabled(current == FilePage || m_deviceUsable);
    ui->pushButtonNext->setText(current == FilePage ? QStringLiteral("Update &starten")
                                                    : QStringLiteral("&Weiter"));
    // The form's fixed name would go on saying "Weiter" for the button that starts the update.
    ui->pushButtonNext->setAccessibleName(current == FilePage ? QStringLiteral("Update starten")
                                                              : QStringLiteral("Weiter"));
    // Cancel has two uses: it stops a running job, and after a silent bootloader it stands beside
    // "Weiter warten" as the way out of the dialog.
    ui->pushButtonCancel->setVisible(m_running ||
                                     (m_finished && m_result.failure == FlashFailure::BootloaderSilent));
    // One request is enough: the button stays disabled until onFinished() clears the flag.
    ui->pushButtonCancel->setEnabled(!m_cancelRequested);
    ui->pushButtonWaitLonger->setVisible(!m_running && m_finished &&
                                         m_result.failure == FlashFailure::BootloaderSilent);
    ui->pushButtonClose->setVisible(!m_running);
    ui->C_Port->setEnabled(choosing);
    ui->C_Refresh->setEnabled(choosing);
    ui->pushButtonReadDevice->setEnabled(choosing);
    ui->lineEditFirmwareFile->setEnabled(choosing);
    ui->pushButtonSelectPath->setEnabled(choosing);
    ui->lineEditExpectedVersion->setEnabled(choosing);
}

void GuidedUpdateDialog::on_C_Refresh_clicked()
{
    listGasPorts(*portDiscovery, portList, *ui->C_Port);
    readDevice();
}

void GuidedUpdateDialog::on_pushButtonReadDevice_clicked()
{
    readDevice();
}

// Finds out whether the chosen device may be updated, and fills the device page. It is usable if
// it answers, or if it is silent but the journal holds a readable pending backup for its serial.
// It blocks the GUI thread while connecting.
void GuidedUpdateDialog::readDevice()
{
    // Cleared first, so that an early return or a failed connection cannot leave the previous
    // device's release or version in force.
    m_deviceUsable = false;
    m_before.clear();
    ui->labelVariant->clear();
    ui->labelFirmware->clear();
    const QString port = chosenPort();
    const QString serial = chosenSerial();
    ui->labelSerial->setText(serial);
    if (port.isEmpty()) {
        ui->labelDeviceState->setText(
            QStringLiteral("Kein Veltrana-Adapter gefunden. Adapter anstecken und die Liste aktualisieren."));
        updateButtons();
        return;
    }

    QApplication::setOverrideCursor(Qt::WaitCursor);
    ui->labelDeviceState->setText(QStringLiteral("Das Gerät wird gelesen…"));
    // The connection below blocks; without this call the wait text would not be painted before it
    // is over.
    QCoreApplication::processEvents();
    // The session serves this one query and is closed straight after it. A later job gets the
    // port's name through m_settings, not this session.
    DeviceSession session;
    const ConnectResult connected = session.connectDevice(port);
    session.close();
    // The journal is asked whatever the connection gave, because a pending entry changes the
    // outcome for an answering device as well as for a silent one.
    const std::optional<JournalEntry> pending = FlashJournal(journalFolderOf(m_settings)).pending(serial);
    QApplication::restoreOverrideCursor();

    // The order of the cases carries the rules. An unreadable journal entry comes first and blocks
    // even a device that answers. A port that failed to open is left out there, so the user sees
    // the port's error instead. The branches that do not set m_deviceUsable keep "Weiter"
    // disabled.
    QString state;
    if (pending && !pending->damage.isEmpty() && connected.status != ConnectResult::OpenFailed) {
        // Whose backup the journal named cannot be told: nothing goes onto this device until it is discarded.
        state = QStringLiteral("Die Vormerkung eines früheren Updates (%1) ist nicht lesbar: %2. Solange sie "
                               "besteht, wird nicht geflasht; verwerfen lässt sie sich nach „Verbinden“ im "
                               "Hauptfenster oder mit veltrana-cli flash --discard-pending.")
                    .arg(QDir::toNativeSeparators(pending->file), pending->damage);
    } else if (connected.status == ConnectResult::Connected) {
        // Kept for checkFile(), which compares the image with the version and variant the device
        // runs now.
        m_before = connected.version.shownVersion;
        m_beforeVariant = connected.version.variant;
        ui->labelVariant->setText(variantName(connected.version.variant));
        ui->labelFirmware->setText(m_before);
        m_deviceUsable = true;
        state = QStringLiteral("Das Gerät antwortet; seine Einstellungen werden vor dem Update gesichert.");
        if (pending)
            state = QStringLiteral("Das Gerät antwortet. Ein früheres Update wurde nicht abgeschlossen: die "
                                   "Einstellungen von davor liegen in %1 und werden nach diesem Update "
                                   "zurückgeschrieben.")
                        .arg(pending->backup);
    } else if (connected.status == ConnectResult::NoReply && pending) {
        ui->labelFirmware->setText(QStringLiteral("wartet im Bootloader"));
        // Usable although nothing can be read from it: the pending backup takes the place of the
        // one that cannot be made now. m_before stays empty in this case.
        m_deviceUsable = true;
        state =
            QStringLiteral("Das Gerät antwortet nicht: es wartet wahrscheinlich nach einem unterbrochenen "
                           "Update im Bootloader. Seine Einstellungen von davor (Firmware %1) liegen in "
                           "%2 und werden nach dem Update zurückgeschrieben.")
                .arg(pending->firmwareBefore, pending->backup);
    } else if (connected.status == ConnectResult::NoReply) {
        state = QStringLiteral("Das Gerät antwortet nicht, und es liegt keine Sicherung seiner Einstellungen "
                               "vor: ohne Sicherung wird nicht geflasht. Kabel und Stromversorgung prüfen, "
                               "dann „Gerät lesen“.");
    } else {
        state = QStringLiteral("COM-Port konnte nicht geöffnet werden. ") + connected.errorText;
    }
    ui->labelDeviceState->setText(state);
    updateButtons();
}

void GuidedUpdateDialog::on_pushButtonSelectPath_clicked()
{
    const QString path =
        QFileDialog::getOpenFileName(this, QStringLiteral("Firmware-Datei öffnen"), firmwareFolder(),
                                     QStringLiteral("Firmware-Datei (*.hex);;Alle Dateien (*)"));
    // A cancelled file dialog leaves the earlier path and its check result as they are.
    if (path.isEmpty())
        return;
    rememberFirmwareFolder(path);
    ui->lineEditFirmwareFile->setText(path);
    checkFile();
}

// Checks the image named in the field and writes the finding below it; true means that the update
// may start with it. It runs after a choice, after typing and again on "Update starten".
bool GuidedUpdateDialog::checkFile()
{
    const QString path = ui->lineEditFirmwareFile->text();
    // Red is set ahead of the checks, so both early returns show their message in it; a good file
    // resets the style further down.
    ui->labelFileCheck->setStyleSheet(redStyle);
    if (path.isEmpty()) {
        ui->labelFileCheck->setText(QStringLiteral("Bitte wählen Sie eine Firmware Datei."));
        return false;
    }
    // A file that is no complete Intel HEX image must not reach the bootloader, which erases first.
    const HexCheckResult check = checkHexFile(path);
    if (!check.ok) {
        ui->labelFileCheck->setText(check.message);
        return false;
    }
    ui->labelFileCheck->setStyleSheet(QString());
    const QString version = firmwareVersionInHexFile(path);
    // A missing version is no reason to refuse the image. The text says so, and the expected
    // version is left untouched.
    if (version.isEmpty()) {
        ui->labelFileCheck->setText(
            QStringLiteral("Firmware-Datei in Ordnung (%1 Zeilen); sie nennt keine Version.")
                .arg(check.records));
        return true;
    }
    QString text = QStringLiteral("Firmware-Datei in Ordnung (%1 Zeilen); sie bringt die Version %2.")
                       .arg(check.records)
                       .arg(version);
    // The file's version line is parsed into the same form as the device's, so like is compared
    // with like. The variant has to match too: the same number for another variant is not the
    // firmware the device has. With a silent device m_before is empty and the note is left out.
    const VersionInfo brought = parseVersionLine(version);
    if (!m_before.isEmpty() && brought.shownVersion == m_before && brought.variant == m_beforeVariant)
        text += QStringLiteral("\nDas Gerät hat diese Version schon; das Update spielt sie noch einmal auf.");
    ui->labelFileCheck->setText(text);
    // A field with nothing but spaces counts as blank and takes the file's version; an expectation
    // the user typed stays.
    if (ui->lineEditExpectedVersion->text().trimmed().isEmpty())
        ui->lineEditExpectedVersion->setText(version);
    return true;
}

// checkFile() runs again on the click, since the file on disk may have changed after the last
// check. If it fails, the page stays and shows the reason.
void GuidedUpdateDialog::on_pushButtonNext_clicked()
{
    if (page() == DevicePage && m_deviceUsable) {
        showPage(FilePage);
        ui->lineEditFirmwareFile->setFocus();
    } else if (page() == FilePage && checkFile()) {
        startUpdate();
    }
}

void GuidedUpdateDialog::on_pushButtonBack_clicked()
{
    if (page() == FilePage && !m_running)
        showPage(DevicePage);
}

// Collects the choices into m_settings, checks the place for the backup and hands the job to the
// worker. m_settings stays as it is afterwards, so that "Weiter warten" can start the same job
// again.
void GuidedUpdateDialog::startUpdate()
{
    m_settings.port = chosenPort();
    m_settings.serial = chosenSerial();
    m_settings.image = ui->lineEditFirmwareFile->text();
    m_settings.expectVersion = ui->lineEditExpectedVersion->text().trimmed();
    rememberFirmwareFolder(m_settings.image);
    // As the command line does before it touches a device: the backup folder is made (private) and takes
    // a file.
    QString error;
    // The second check runs only if the first one passed, so error holds the reason of the one
    // that failed. The return comes before any flag changes: the file page stays open for another
    // try, and no job has started.
    if (!settingsbackup::checkWritable(m_settings.backup, 1, &error) ||
        !FlashJob::checkBackupPlace(m_settings.backup, m_settings.serial, m_settings.journalFolder, &error)) {
        ui->labelFileCheck->setStyleSheet(redStyle);
        ui->labelFileCheck->setText(error);
        return;
    }
    m_running = true;
    m_finished = false;
    m_cancelRequested = false;
    // Has to be false for a new job: the first onProgress() call recognises the start of the
    // transfer by it, and nextStep() chooses its advice with it.
    m_transferStarted = false;
    m_result = FlashResult();
    ui->labelBackupState->setText(QStringLiteral("Die Einstellungen werden gelesen und gesichert…"));
    ui->labelBackupPath->clear();
    ui->pushButtonOpenFolder->setEnabled(false);
    ui->progressBar->setValue(0);
    ui->labelTimeLeft->clear();
    ui->labelVersions->clear();
    ui->labelExpected->clear();
    // showResult() copies these rows into the final report, so rows of an earlier run must not
    // remain.
    ui->listChanges->clear();
    ui->labelSettingsState->clear();
    showPage(BackupPage);
    // The worker lives in another thread, so the call is queued with a copy of the settings and
    // returns at once; the events arrive while this dialog goes on running.
    emit startJob(m_settings);
}

void GuidedUpdateDialog::on_pushButtonWaitLonger_clicked()
{
    // Again with the same settings: a backup the first attempt left pending is used, not overwritten.
    m_running = true;
    m_finished = false;
    m_cancelRequested = false;
    // Dropping the old result together with m_finished makes updateButtons() hide "Weiter warten"
    // while the new attempt runs.
    m_result = FlashResult();
    showPage(TransferPage);
    emit startJob(m_settings);
}

void GuidedUpdateDialog::on_pushButtonCancel_clicked()
{
    if (!m_running) {
        // The base class is named outright: this class's own reject() leads back into this slot
        // and would recurse without end.
        QDialog::reject();
        return;
    }
    // The flag keeps onProgress() from writing over the cancel message, as progress events already
    // queued still arrive after this. The job is over only when onFinished() comes.
    m_cancelRequested = true;
    m_worker->cancel();
    ui->labelTransferState->setText(QStringLiteral("Wird abgebrochen…"));
    ui->labelTimeLeft->clear();
    updateButtons();
}

void GuidedUpdateDialog::reject()
{
    // Escape and the window's close button stop a running job first; the dialog stays until it has.
    on_pushButtonCancel_clicked();
}

void GuidedUpdateDialog::on_pushButtonClose_clicked()
{
    if (!m_running)
        QDialog::reject();
}

void GuidedUpdateDialog::on_pushButtonOpenFolder_clicked()
{
    // The label doubles as the store for the path, so it must hold the bare path without any words
    // around it. The folder is opened, not the backup file.
    const QString path = ui->labelBackupPath->text();
    if (!path.isEmpty())
        QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
}

void GuidedUpdateDialog::onDeviceSilent(bool pendingBackup)
{
    // The signal says only whether a backup is pending, so its path is read from the journal here.
    // If no entry is found, the path stays blank and the folder button disabled.
    const std::optional<JournalEntry> pending =
        FlashJournal(journalFolderOf(m_settings)).pending(m_settings.serial);
    if (pendingBackup && pending) {
        ui->labelBackupPath->setText(pending->backup);
        ui->pushButtonOpenFolder->setEnabled(true);
    }
    ui->labelBackupState->setText(
        pendingBackup
            ? QStringLiteral("Das Gerät antwortet nicht und wartet wohl im Bootloader; die Sicherung "
                             "aus dem unterbrochenen Update wird verwendet.")
            : QStringLiteral("Das Gerät antwortet nicht; ohne Sicherung wird nicht geflasht."));
}

// Here pending means that the path names the backup of an earlier, interrupted update and not one
// made just now. The path is set in both cases, which is what makes the folder button work.
void GuidedUpdateDialog::onBackupReady(const QString &path, bool pending)
{
    ui->labelBackupState->setText(
        pending ? QStringLiteral("Die Einstellungen von vor dem unterbrochenen Update liegen in dieser "
                                 "Sicherung; sie werden nach dem Update zurückgeschrieben:")
                : QStringLiteral("Die Einstellungen sind gesichert:"));
    ui->labelBackupPath->setText(path);
    ui->pushButtonOpenFolder->setEnabled(true);
}

void GuidedUpdateDialog::onKeysAwaited(int timeoutSeconds)
{
    // The page turns already while the bootloader is awaited, because the hint and the picture of
    // the keys belong to it. The first onProgress() call hides both again.
    showPage(TransferPage);
    ui->labelHinweis->show();
    ui->labelUpdate->show();
    // A limit of 0 or less is not shown as a number of seconds; the text then names no limit.
    ui->labelTransferState->setText(
        timeoutSeconds > 0 ? QStringLiteral("Warte auf den Bootloader (höchstens %1 s)…").arg(timeoutSeconds)
                           : QStringLiteral("Warte auf den Bootloader…"));
}

void GuidedUpdateDialog::onProgress(quint64 linesSent, quint64 lineCount)
{
    // The first report marks the start of the transfer. Starting the clock here keeps the wait for
    // the keys out of the estimate of the time left.
    if (!m_transferStarted) {
        m_transferStarted = true;
        m_transferClock.start();
        showPage(TransferPage);
        ui->labelHinweis->hide();
        ui->labelUpdate->hide();
    }
    // The maximum is at least 1, because a QProgressBar whose range is 0 to 0 shows a busy
    // animation instead of a value.
    ui->progressBar->setMaximum(int(qMax<quint64>(lineCount, 1)));
    ui->progressBar->setValue(int(linesSent));
    if (!m_cancelRequested)
        ui->labelTransferState->setText(
            QStringLiteral("Übertragung: Zeile %1 von %2").arg(linesSent).arg(lineCount));
    // From the lines sent so far and the time they took; none while it is being cancelled.
    const qint64 elapsed = m_transferClock.elapsed();
    // Time per line so far, times the lines left, rounded up to whole seconds. With 300 of 1200
    // lines sent in 12000 ms, that is 40 ms for each of 900 lines, so 36000 ms and "36 s"; 36001
    // ms would give 37. The test for linesSent avoids a division by zero.
    if (!m_cancelRequested && linesSent > 0 && elapsed > 0) {
        const qint64 left = qint64(double(elapsed) / double(linesSent) * double(lineCount - linesSent));
        ui->labelTimeLeft->setText(QStringLiteral("Noch etwa %1 s").arg((left + 999) / 1000));
    }
}

void GuidedUpdateDialog::onTransferEnded()
{
    ui->labelTransferState->setText(QStringLiteral("Übertragung abgeschlossen."));
    ui->labelTimeLeft->clear();
    // The transfer's last state is written before the page turns, so the hidden page does not keep
    // a line count. onRestartAwaited() later puts in the text that names the limit.
    showPage(RestartPage);
    ui->labelRestartState->setText(QStringLiteral("Warte auf den Neustart des Geräts…"));
}

void GuidedUpdateDialog::onRestartAwaited(int timeoutSeconds)
{
    showPage(RestartPage);
    ui->labelRestartState->setText(
        QStringLiteral("Warte auf den Neustart des Geräts (höchstens %1 s)…").arg(timeoutSeconds));
}

void GuidedUpdateDialog::onVersionsKnown(const QString &before, const QString &after)
{
    ui->labelRestartState->setText(QStringLiteral("Das Gerät hat neu gestartet."));
    // before is empty if the device was silent and its version is not known; the label then reads,
    // for example, "? → 1.06".
    ui->labelVersions->setText(
        QStringLiteral("%1 → %2").arg(before.isEmpty() ? QStringLiteral("?") : before, after));
    // Compared as plain text, and for display only: whether the update succeeded is decided by the
    // result that onFinished() receives. Without an expectation the label stays empty.
    const QString expected = m_settings.expectVersion;
    if (!expected.isEmpty())
        ui->labelExpected->setText(
            after == expected ? QStringLiteral("Erwartet: %1 – erreicht.").arg(expected)
                              : QStringLiteral("Erwartet: %1 – das Gerät meldet %2.").arg(expected, after));
    ui->labelSettingsState->setText(QStringLiteral("Die Einstellungen werden mit der Sicherung verglichen…"));
}

void GuidedUpdateDialog::onSettingRestored(const QString &line, bool kept)
{
    // The first setting turns the page; for later ones it is already open. The comparison also
    // keeps a report from turning back from the result page.
    if (page() < SettingsPage)
        showPage(SettingsPage);
    // A kept line names a meter reading that had counted on and was therefore not written back;
    // the words in front tell it apart from the settings that were restored.
    ui->listChanges->addItem(kept ? QStringLiteral("Zählerstand weitergezählt, bleibt: ") + line : line);
}

// Ends the job for the dialog, whether it succeeded, failed or was cancelled. With m_running false
// again, the dialog can be closed.
void GuidedUpdateDialog::onFinished(const FlashResult &result)
{
    m_result = result;
    m_running = false;
    m_finished = true;
    m_cancelRequested = false;
    // The settings text has to be in place before showResult(), which copies it from the label
    // into the details. After a failure the label is left alone, since the details then come from
    // nextStep().
    if (result.written.isEmpty() && result.kept.isEmpty() && result.ok)
        ui->labelSettingsState->setText(
            QStringLiteral("Die Einstellungen sind wie vorher; nichts zurückgeschrieben."));
    else if (result.ok)
        ui->labelSettingsState->setText(
            QStringLiteral("Zurückgeschrieben und nachgelesen, die Einstellungen sind wie vorher:"));
    showResult();
}

void GuidedUpdateDialog::showResult()
{
    const FlashResult &result = m_result;
    QString details;
    if (result.ok) {
        ui->labelResult->setStyleSheet(greenStyle);
        ui->labelResult->setText(
            QStringLiteral("Update erfolgreich: Firmware %1 → %2, Einstellungen wie vorher.")
                .arg(result.firmwareBefore.isEmpty() ? QStringLiteral("?") : result.firmwareBefore,
                     result.firmwareAfter));
        // The details repeat the settings text and the rows of the change list, one to a line, so
        // the result page can be read without going back a step.
        details = ui->labelSettingsState->text();
        for (int i = 0; i < ui->listChanges->count(); ++i)
            details += QStringLiteral("\n") + ui->listChanges->item(i)->text();
    } else {
        ui->labelResult->setStyleSheet(redStyle);
        // The core's words for a stop speak of the port; a technician knows the connection.
        ui->labelResult->setText(QStringLiteral("Update nicht erfolgreich: ") +
                                 (result.failure == FlashFailure::Stopped
                                      ? QStringLiteral("abgebrochen, die Verbindung zum Gerät ist getrennt")
                                      : result.error));
        details = nextStep(result, m_transferStarted);
    }
    // Named after success and failure alike, as the user may need the file to restore the settings
    // by hand. No line is added if the result names no backup.
    if (!result.backup.isEmpty())
        details += QStringLiteral("\nSicherung: ") + result.backup;
    ui->labelResultDetails->setText(details);
    showPage(ResultPage);
    // Set after showPage(), whose updateButtons() call has made the button visible again.
    ui->pushButtonClose->setFocus();
}
