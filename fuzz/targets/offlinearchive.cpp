// An offline archive as a user might pick it: records staged as the start-up stages them, then
// the catalogue read as the component list reads it.
#include "cataloguewalk.h"
#include "check/stagedfiles.h"
#include "fuzzsupport.h"
#include "packages/offlinearchive.h"

int fuzzOne(const uint8_t* data, size_t size)
{
    fuzz::setUp();
    const QString path = fuzz::writeScratch(QStringLiteral("archive.dat"), data, size);
    StagingFile stagingFile;
    StagedFileMap map;
    const ArchiveReadResult result = readOfflineArchive(path,
        [&](const QString& hash, qint32 componentIndex, qint32 entryIndex, const QByteArray& body) {
            qint64 offset = 0;
            if (!appendBody(stagingFile, body, &offset))
                return false;
            const StagedFile record{offset, body.size(), componentIndex, entryIndex, false};
            addRecord(map, hash, record);
            if (readBody(stagingFile, record) != body)
                fuzz::fail("staged body does not read back");
            return true;
        });
    if (result.outcome != ArchiveReadResult::Read && !result.catalogue.isNull())
        fuzz::fail("catalogue of an unread archive");
    if (result.recordsDelivered != map.size() || result.recordsDelivered > qMax(result.recordCount, 0))
        fuzz::fail("record count");
    fuzz::walkCatalogue(result.catalogue);
    return 0;
}
