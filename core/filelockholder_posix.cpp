#include "core/filelock.h"

#include <QFile>
#include <QList>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// One line of /proc/locks: "1: FLOCK  ADVISORY  WRITE 4711 08:01:1234567 0 EOF". Waiters
// ("1: -> FLOCK ...") hold nothing.
struct LockEntry {
    qint64 pid = 0;
    unsigned major = 0;
    unsigned minor = 0;
    quint64 inode = 0;
};

bool parseEntry(const QByteArray& line, LockEntry* entry)
{
    const QList<QByteArray> fields = line.simplified().split(' ');
    if (fields.size() < 6 || fields.at(1) != "FLOCK" || fields.at(3) != "WRITE")
        return false;
    const QList<QByteArray> file = fields.at(5).split(':');
    bool pidOk = false;
    bool majorOk = false;
    bool minorOk = false;
    bool inodeOk = false;
    if (file.size() != 3)
        return false;
    entry->pid = fields.at(4).toLongLong(&pidOk);
    entry->major = file.at(0).toUInt(&majorOk, 16);
    entry->minor = file.at(1).toUInt(&minorOk, 16);
    entry->inode = file.at(2).toULongLong(&inodeOk);
    return pidOk && majorOk && minorOk && inodeOk && entry->pid > 0;
}

// The lock's entry: its inode on its device; the inode alone where it is the only one of that
// number (a stacked file system such as overlayfs shows a device of its own to stat).
qint64 holderPid(const struct stat& file)
{
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly))
        return 0;
    qint64 exact = 0;
    QList<qint64> sameInode;
    for (const QByteArray& line : locks.readAll().split('\n')) {
        LockEntry entry;
        if (!parseEntry(line, &entry) || entry.inode != quint64(file.st_ino))
            continue;
        if (entry.major == ::major(file.st_dev) && entry.minor == ::minor(file.st_dev))
            exact = entry.pid;
        sameInode.append(entry.pid);
    }
    if (exact != 0)
        return exact;
    return sameInode.size() == 1 ? sameInode.first() : 0;
}

// A process name is its own choice: nothing of it may act on a terminal or split the line.
QString printable(const QByteArray& bytes)
{
    QString text = QString::fromUtf8(bytes).trimmed();
    for (QChar& c : text) {
        if (!c.isPrint())
            c = QLatin1Char('?');
    }
    return text;
}

QString userName(uid_t uid)
{
    struct passwd entry;
    struct passwd* found = nullptr;
    QByteArray buffer(16384, Qt::Uninitialized);
    if (::getpwuid_r(uid, &entry, buffer.data(), size_t(buffer.size()), &found) == 0 && found)
        return QString::fromLocal8Bit(found->pw_name);
    return QString::number(uid);
}

} // namespace

FileLockHolder fileLockHolder(const QString& path)
{
    FileLockHolder holder;
    struct stat file;
    if (::stat(QFile::encodeName(path).constData(), &file) != 0)
        return holder;
    holder.pid = holderPid(file);
    if (holder.pid == 0)
        return holder;
    const QByteArray process = "/proc/" + QByteArray::number(holder.pid);
    QFile name(QFile::decodeName(process + "/comm"));
    if (name.open(QIODevice::ReadOnly))
        holder.program = printable(name.read(64));
    struct stat owner;
    if (::stat(process.constData(), &owner) == 0)
        holder.user = userName(owner.st_uid);
    return holder;
}
