#include "versionrecord.h"

#include "editions.h"

#include <QFile>
#include <QStringList>

QString versionRecordPath(const QString& installationFolder)
{
    return installationFolder + QLatin1String("versioninfo.dat");
}

VersionRecordValues readVersionRecord(const QString& installationFolder, bool bitOption)
{
    VersionRecordValues values;
    values.bit64 = bitOption;
    QFile file(versionRecordPath(installationFolder));
    if (!file.open(QIODevice::ReadOnly))
        return values;
    QString text = QString::fromUtf8(file.readAll());
    text.remove(QLatin1Char('\r'));
    const QStringList parts = text.split(QLatin1Char('\n'));
    if (parts.size() >= 4) {
        const int edition = parts.at(1).toInt();
        if (isValidEdition(edition)) {
            values.installedEdition = edition;
            values.preselectedEdition = edition;
            values.editionKnown = true;
        }
        values.certificateFlag = parts.at(2).toInt();
        values.betaFlag = parts.at(3).toInt();
        if (parts.size() >= 5)
            values.bit64 = parts.at(4).toInt() == 1;
    }
    return values;
}
