/*
 * Shared base of the fuzz targets: quiet Qt logging, scratch files and a way to report a broken
 * invariant. Each target calls setUp() first, and fail() aborts the process so that the fuzzer
 * registers the input as a crash.
 */
#include "fuzzsupport.h"

#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

namespace fuzz {

namespace {

void dropMessage(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "fatal: %s\n", message.toLocal8Bit().constData());
        std::abort();
    }
}

QTemporaryDir& scratchFolder()
{
    // One folder per process, so a later input overwrites the file an earlier one wrote under the
    // same name.
    static QTemporaryDir folder;
    if (!folder.isValid())
        fail("no scratch folder");
    return folder;
}

} // namespace

void setUp()
{
    // The static's initialiser runs once, so repeated calls install the handler only once.
    static const bool done = [] {
        qInstallMessageHandler(dropMessage);
        return true;
    }();
    (void)done;
}

QString scratchPath(const QString& name)
{
    return scratchFolder().filePath(name);
}

QString writeScratch(const QString& name, const uint8_t* data, size_t size)
{
    const QString path = scratchPath(name);
    QFile file(path);
    // Wraps the fuzzer's buffer without copying; it is used only within this call.
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()
        || !file.flush())
        fail("scratch file not written");
    return path;
}

void fail(const char* what)
{
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
}

} // namespace fuzz
