#include "core/machineidentity.h"

#include "core/regularfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryFile>

namespace {

constexpr qint64 maxIdentitySize = 4096;

QByteArray identityIn(const QString& path)
{
    QByteArray bytes;
    if (readRegularFile(path, maxIdentitySize + 1, &bytes) != RegularFileStatus::Opened || bytes.size() > maxIdentitySize)
        return {};
    bytes = bytes.trimmed().toLower();
    // systemd writes this until the first boot has made the real one.
    if (bytes == "uninitialized")
        return {};
    return bytes;
}

// A new random identity under path, unless another process made one first: the rename never
// replaces a file, so every process ends up with the same one.
void makeIdentity(const QString& path)
{
    const QString folder = QFileInfo(path).path();
    if (!QDir().mkpath(folder))
        return;
    QTemporaryFile file(folder + QStringLiteral("/machine-id.XXXXXX"));
    if (!file.open())
        return;
    quint32 random[4];
    QRandomGenerator::system()->fillRange(random);
    const QByteArray text = QByteArray(reinterpret_cast<const char*>(random), int(sizeof(random))).toHex() + '\n';
    if (file.write(text) != text.size() || !file.flush())
        return;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                        | QFileDevice::ReadOther);
    if (file.rename(path))
        file.setAutoRemove(false);
}

} // namespace

MachineIdentity machineIdentityFromFiles(const QStringList& systemFiles, const QString& keptFile)
{
    for (const QString& path : systemFiles) {
        const QByteArray bytes = identityIn(path);
        if (!bytes.isEmpty())
            return MachineIdentity{bytes, path};
    }
    if (keptFile.isEmpty())
        return {};
    QByteArray bytes = identityIn(keptFile);
    if (bytes.isEmpty() && !QFileInfo::exists(keptFile)) {
        makeIdentity(keptFile);
        bytes = identityIn(keptFile);
    }
    return bytes.isEmpty() ? MachineIdentity{} : MachineIdentity{bytes, keptFile};
}
