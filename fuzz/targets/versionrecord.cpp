// "versioninfo.dat" of an installation folder, as the start-up reads it.
#include "core/editions.h"
#include "fuzzsupport.h"
#include "install/versionrecord.h"

#include <QFileInfo>

// Feeds the input to the reader as a file on disk and checks two rules of the result. The reader
// runs once with each value of bitOption, and both runs must keep them.
int fuzzOne(const uint8_t* data, size_t size)
{
    fuzz::setUp();
    // The reader is given only the folder, so the scratch file must carry this exact name to be
    // found.
    const QString path = fuzz::writeScratch(QStringLiteral("versioninfo.dat"), data, size);
    const QString folder = QFileInfo(path).absolutePath() + QLatin1Char('/');
    for (bool bitOption : {false, true}) {
        const VersionRecordValues values = readVersionRecord(folder, bitOption);
        if (values.editionKnown != isValidEdition(values.installedEdition))
            fuzz::fail("edition known without a valid edition");
        // A record whose edition is not accepted must leave the defaults in place: -1 for
        // installed, 3 for preselected.
        if (!values.editionKnown && (values.installedEdition != -1 || values.preselectedEdition != 3))
            fuzz::fail("defaults changed without a known edition");
    }
    return 0;
}
