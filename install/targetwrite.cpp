/*
 * Joins the two steps of a target write into one call, and feeds a body already in memory through
 * the same path as a streamed one.
 */
#include "install/targetwrite.h"

#include "install/installtexts.h"

#include <cstring>

namespace {

// A body already in memory, given in pieces from its bytes.
class MemoryBody : public TargetBody
{
public:
    explicit MemoryBody(const QByteArray& bytes) : bytes(bytes) {}
    qint64 read(char* data, qint64 capacity) override
    {
        // With 10 bytes and a capacity of 4, successive calls return 4, 4, 2 and then 0, the end.
        const qint64 size = qMin(capacity, qint64(bytes.size()) - done);
        if (size <= 0)
            return 0;
        std::memcpy(data, bytes.constData() + done, size_t(size));
        done += size;
        return size;
    }
    bool accept() override { return true; }
    qint64 sizeHint() const override { return bytes.size(); }

private:
    // Held by reference, so the caller's array must outlive this object.
    const QByteArray& bytes;
    qint64 done = 0;
};

} // namespace

TargetWriteResult writeTargetFile(const QString& installationFolder, const QString& linkFreePath,
                                  TargetBody& body, const TargetTimes& times)
{
    PreparedTargetFile prepared = prepareTargetFile(installationFolder, linkFreePath, body, times);
    // A failed preparation needs no check here: placeTargetFile hands its result back.
    return placeTargetFile(prepared);
}

TargetWriteResult writeTargetFile(const QString& installationFolder, const QString& linkFreePath,
                                  const QByteArray& body, const TargetTimes& times)
{
    MemoryBody pieces(body);
    return writeTargetFile(installationFolder, linkFreePath, pieces, times);
}

QString linkOnTheWayText(const QString& path)
{
    return InstallTexts::tr("Verknüpfung im Pfad: %1").arg(path);
}
