#include "applicationsetup.h"

#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#ifdef VELTRANA_X11_SCREEN_DPI
#include "x11screendpi.h"
#endif

namespace {

QtMessageHandler qtMessageHandler = nullptr;

// The core logs in categories of its own (veltrana.*); Qt's default message pattern would put the category
// before each line. Its lines read on standard error as they always have, bare; Qt's own keep their prefix.
void showCoreLinesBare(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (context.category && qstrncmp(context.category, "veltrana.", 9) == 0) {
        const QMessageLogContext bare(context.file, context.line, context.function, "default");
        qtMessageHandler(type, bare, message);
        return;
    }
    qtMessageHandler(type, context, message);
}

// Qt's catalogs for the modules whose texts the user can see.
const char *const qtCatalogs[] = {"qtbase", "qtserialport"};

void installQtTranslations(QApplication &application)
{
    // Always German: the tool's own texts are German whatever the system's language.
    const QLocale german(QLocale::German, QLocale::Germany);
    // Each Qt version reads the catalogs of its own translations folder.
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
#else
    const QString folder = QLibraryInfo::location(QLibraryInfo::TranslationsPath);
#endif
    for (const char *catalog : qtCatalogs) {
        auto *translator = new QTranslator(&application);
        // Without the catalog (Qt's translations not installed) Qt's texts simply stay English.
        if (translator->load(german, QLatin1String(catalog), QStringLiteral("_"), folder))
            QCoreApplication::installTranslator(translator);
        else
            delete translator;
    }
}

#ifdef VELTRANA_X11_SCREEN_DPI
// On X11, Qt 5 takes the screen's dots per inch from the X server when the desktop sets no Xft.dpi, and
// scales the window by it; Qt 6 assumes 96 then. The server's value is handed to Qt 6 as the logical DPI it
// scales by, so the window has the same size on both. A QT_FONT_DPI of the user's own stays in force.
void adoptX11ScreenDpi()
{
    if (qEnvironmentVariableIsSet("QT_FONT_DPI"))
        return;
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (platform.isEmpty() ? qEnvironmentVariableIsSet("WAYLAND_DISPLAY") : !platform.startsWith("xcb"))
        return;
    const int dpi = x11ScreenDpiWithoutXft();
    if (dpi > 0 && dpi != 96)
        qputenv("QT_FONT_DPI", QByteArray::number(dpi));
}
#endif

} // namespace

std::unique_ptr<QApplication> createApplication(int &argc, char **argv)
{
    if (!qtMessageHandler)
        qtMessageHandler = qInstallMessageHandler(showCoreLinesBare);
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    // Both attributes only count when set before the application object exists. Qt 6 always scales and
    // always uses high-density pixmaps.
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
#endif
    // Whole-number scale factors as Qt 5 rounds them (Qt 6 would pass 1.5 through): the same window on both.
    QApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::Round);
#ifdef VELTRANA_X11_SCREEN_DPI
    adoptX11ScreenDpi();
#endif
    auto application = std::make_unique<QApplication>(argc, argv);
    installQtTranslations(*application);
    return application;
}
