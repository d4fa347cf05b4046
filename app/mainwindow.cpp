#include "mainwindow.h"

#include "commandline.h"

#include <QApplication>
#include <QLocale>
#include <QMenuBar>
#include <QStatusBar>
#include <QToolBar>
#include <QTranslator>

MainWindow::MainWindow(const StartupContext& startupContext, QWidget* parent)
    : QMainWindow(parent), context(startupContext)
{
    buildForm();
    installTranslations();
    setIdentity();
    const CommandLineValues values = parseCommandLine(context.arguments);
    Q_UNUSED(values);
}

MainWindow::~MainWindow() = default;

void MainWindow::buildForm()
{
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("MainWindow"));
    resize(400, 300);
    auto* menu = new QMenuBar(this);
    menu->setObjectName(QStringLiteral("menuBar"));
    setMenuBar(menu);
    auto* toolBar = new QToolBar(this);
    toolBar->setObjectName(QStringLiteral("mainToolBar"));
    addToolBar(toolBar);
    auto* central = new QWidget(this);
    central->setObjectName(QStringLiteral("centralWidget"));
    setCentralWidget(central);
    auto* status = new QStatusBar(this);
    status->setObjectName(QStringLiteral("statusBar"));
    setStatusBar(status);
    setWindowTitle(tr("MainWindow"));
    QMetaObject::connectSlotsByName(this);
}

void MainWindow::installTranslations()
{
    QString language = QLocale::system().name();
    const int underscore = language.indexOf(QLatin1Char('_'));
    if (underscore >= 0)
        language = language.left(underscore);
    // Both translators live as long as the application; the window is their parent only for ownership.
    for (const char* catalogue : {":translations/qtall_", ":translations/qtpropeditor_"}) {
        auto* translator = new QTranslator(qApp);
        if (translator->load(QLatin1String(catalogue) + language + QLatin1String(".qm")))
            QCoreApplication::installTranslator(translator);
        else
            delete translator;
    }
}

void MainWindow::setIdentity()
{
    setWindowIcon(QIcon(QStringLiteral(":/icons/kontovia.ico")));
    const QString name = tr("Kontovia Aktualisierung Version 2.0");
    QGuiApplication::setApplicationDisplayName(name);
    QCoreApplication::setApplicationName(name);
    QCoreApplication::setApplicationVersion(QStringLiteral("0.1"));
    setWindowTitle(QGuiApplication::applicationDisplayName());
}
