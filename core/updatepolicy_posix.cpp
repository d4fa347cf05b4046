#include "core/updatepolicy.h"

#include "core/coretexts.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr qint64 maxPolicyBytes = 64 * 1024;

// Only root, or the account the updater runs as, may have written it: a policy that another
// user could change would be that user's.
bool trustedOwner(const struct stat& status)
{
    return (status.st_uid == 0 || status.st_uid == ::geteuid()) && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

QString untrustedText(const QString& path)
{
    return PolicyTexts::tr("%1 wird nicht beachtet: Datei oder Ordner gehört nicht root oder ist für andere beschreibbar.")
        .arg(path);
}

// The file's bytes, or nothing: a missing file is no policy, anything else is said in problems.
QByteArray readTrusted(const QString& path, QStringList* problems)
{
    struct stat folder;
    const QByteArray folderName = QFile::encodeName(QFileInfo(path).path());
    if (::stat(folderName.constData(), &folder) != 0)
        return {};
    const int descriptor = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        if (errno != ENOENT)
            problems->append(PolicyTexts::tr("%1 kann nicht gelesen werden: %2").arg(path, qt_error_string(errno)));
        return {};
    }
    struct stat status;
    QByteArray bytes;
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        problems->append(PolicyTexts::tr("%1 wird nicht beachtet: keine reguläre Datei.").arg(path));
    } else if (!trustedOwner(status) || !trustedOwner(folder)) {
        problems->append(untrustedText(path));
    } else if (status.st_size > maxPolicyBytes) {
        problems->append(PolicyTexts::tr("%1 wird nicht beachtet: größer als 64 KiB.").arg(path));
    } else {
        bytes.resize(int(status.st_size));
        const ssize_t got = ::read(descriptor, bytes.data(), size_t(bytes.size()));
        bytes.resize(got < 0 ? 0 : int(got));
    }
    ::close(descriptor);
    return bytes;
}

} // namespace

QString updatePolicyLocation()
{
#ifdef KV_TRUSTED_KEYS_FROM_ENVIRONMENT
    // A build for tests only: the suites point it at a file of their own.
    const QString path = qEnvironmentVariable("KV_POLICY_FILE");
    if (!path.isEmpty())
        return path;
#endif
    return QStringLiteral(KV_POLICY_FILE);
}

UpdatePolicy readUpdatePolicy()
{
    const QString path = updatePolicyLocation();
    QStringList problems;
    const QByteArray text = readTrusted(path, &problems);
    UpdatePolicy policy = updatePolicyFromValues(parseUpdatePolicyText(text, &problems), path);
    policy.problems = problems + policy.problems;
    if (!policy.problems.isEmpty())
        policy.source = path;
    return policy;
}
