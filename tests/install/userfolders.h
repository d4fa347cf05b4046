#pragma once
#include <QDir>
#include <QSettings>
#include <QTemporaryDir>

#include "testsupport.h"

// Points the user's home, Documents folder ("Dokumente", through the XDG user-dirs file) and the
// native user settings into a temporary folder for the whole test process. Create it in
// initTestCase, before anything reads settings.
struct UserFolders {
    QTemporaryDir home;

    bool apply()
    {
        if (!home.isValid())
            return false;
        qputenv("HOME", QFile::encodeName(home.path()));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(configFolder()));
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, configFolder());
        return writeFile(configFolder() + "/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n")
            && QDir().mkpath(documents());
    }

    QString configFolder() const { return home.path() + "/.config"; }
    QString documents() const { return home.path() + "/Dokumente/"; }

    // Empties the Documents folder and the settings between cases.
    void reset() const
    {
        QDir(documents()).removeRecursively();
        QDir().mkpath(documents());
        settings().clear();
    }

    static QSettings settings()
    {
        return QSettings(QSettings::NativeFormat, QSettings::UserScope, "Kontovia", "Kontovia");
    }
};
