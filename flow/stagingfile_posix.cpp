#include "flow/stagingfile.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

int openUnnamed(const QByteArray& folder)
{
#ifdef O_TMPFILE
    const int descriptor = ::open(folder.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (descriptor >= 0)
        return descriptor;
    // File systems without unnamed files fall back to a name that is removed at once.
#endif
    QByteArray name = folder + "/kv_updater_2_XXXXXX.tmp";
    const int created = ::mkostemps(name.data(), 4, O_CLOEXEC);
    if (created >= 0)
        ::unlink(name.constData());
    return created;
}

} // namespace

QFile* openStagingFile(QString* errorText)
{
    const int descriptor = openUnnamed(QFile::encodeName(QDir::tempPath()));
    if (descriptor < 0) {
        *errorText = qt_error_string(errno);
        return nullptr;
    }
    // Unbuffered, so that a write that falls short is seen by the append that made it, and no
    // unwritten rest stays behind in a buffer to fail the reads of earlier bodies.
    auto* file = new QFile;
    if (!file->open(descriptor, QIODevice::ReadWrite | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        *errorText = file->errorString();
        ::close(descriptor);
        delete file;
        return nullptr;
    }
    return file;
}

bool reserveStagingSpace(QFile& file, qint64 offset, qint64 length, QString* errorText)
{
    if (length <= 0)
        return true;
    // Returns the error instead of setting errno.
    const int status = ::posix_fallocate(file.handle(), off_t(offset), off_t(length));
    if (status == 0)
        return true;
    *errorText = qt_error_string(status);
    return false;
}
