/*
 * Checks a folder of published catalogues, either a single year or one subfolder per year, against
 * what the catalogues themselves list. For each year the pointer file leads to the catalogue body,
 * the body to a list of distinct payloads and deltas, and a thread pool then compares those with
 * the files on disk. Problems and one summary per year gather in a shared result, which only the
 * calling thread changes. A broken pointer or body ends that year alone; a refused statement is
 * noted and the check goes on.
 */
#include "packages/mirrorcheck.h"

#include "packages/catalogue.h"
#include "packages/cataloguemodel.h"
#include "packages/compression.h"
#include "packages/delta.h"
#include "packages/releasestatement.h"
#include "core/regularfile.h"
#include "core/sha256.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QMutex>
#include <QRegularExpression>
#include <QThreadPool>

#include <algorithm>

namespace {

// One file of the catalogue to look at: a payload to unpack and hash, or a delta whose size is listed.
struct FileTask {
    QString name;
    QString sha256; // a payload's body hash; empty for a delta
    qint64 size = 0; // a payload's body size, or a delta's file size
};

bool readWhole(const QString& path, qint64 maxBytes, QByteArray* bytes, QString* errorText)
{
    return readRegularFile(path, maxBytes, bytes, errorText) == RegularFileStatus::Opened;
}

MirrorProblem problem(MirrorProblem::Kind kind, const QString& path, const QString& reason)
{
    return MirrorProblem{kind, path, reason};
}

// Runs on pool threads. It works on its arguments and a file object of its own, so it needs no
// lock; keep it free of shared state. An empty optional means that the file is as listed.
std::optional<MirrorProblem> checkFile(const QString& folder, const QString& relativeFolder, const FileTask& task)
{
    const QString path = folder + QLatin1Char('/') + task.name;
    const QString shown = relativeFolder + task.name;
    QFile file;
    QString errorText;
    // Whatever keeps the file from being opened counts as Missing, not just its absence; the error
    // text tells the cases apart.
    if (openRegularFile(file, path, &errorText) != RegularFileStatus::Opened)
        return problem(MirrorProblem::Kind::Missing, shown, errorText);
    // An empty hash marks a delta, of which only the file size is compared. A negative listed size
    // leaves nothing to compare, so being able to open the file is enough.
    if (task.sha256.isEmpty()) {
        if (task.size >= 0 && file.size() != task.size)
            return problem(MirrorProblem::Kind::WrongContent, shown,
                           QStringLiteral("%1 bytes, the catalogue lists %2").arg(file.size()).arg(task.size));
        return std::nullopt;
    }
    // Has to come before readAll(), which loads the whole file into memory: the listed body size
    // limits how large the packed file may be.
    if (file.size() > maxPayloadSize(task.size))
        return problem(MirrorProblem::Kind::WrongContent, shown, QStringLiteral("larger than its body allows"));
    const QByteArray body = decompressBuffer(file.readAll(), task.size);
    if (body.size() != task.size || sha256Hex(body) != task.sha256)
        return problem(MirrorProblem::Kind::WrongContent, shown, QStringLiteral("its content is not that of the catalogue"));
    return std::nullopt;
}

QList<FileTask> filesOf(const Catalogue& catalogue)
{
    QList<FileTask> tasks;
    QSet<QString> seen;
    for (const CatalogueComponent& component : catalogue.components()) {
        for (const CatalogueEntry& entry : component.entries) {
            if (entry.isFolder())
                continue;
            // Entries with the same payload share one task, but the deltas below are still visited
            // for a repeated payload, since this entry may list others. Payloads and deltas share
            // the one set of names.
            if (!seen.contains(entry.payloadName())) {
                seen.insert(entry.payloadName());
                tasks.append(FileTask{entry.payloadName(), entry.sha256, entry.size});
            }
            for (const CatalogueDelta& delta : entry.deltas) {
                const QString name = delta.isZstd() ? deltaPayloadName(entry.sha256, delta.from)
                                                    : QString(); // other methods name their own files
                // A delta without a name here is left out altogether, so it is neither checked nor
                // counted in the year's summary.
                if (name.isEmpty() || seen.contains(name))
                    continue;
                seen.insert(name);
                tasks.append(FileTask{name, QString(), delta.size});
            }
        }
    }
    return tasks;
}

// Checks the payloads on several threads; the problems in the catalogue's order.
QList<MirrorProblem> checkFiles(const QString& folder, const QString& relativeFolder, const QList<FileTask>& tasks,
                                int workers)
{
    // One slot per task, allocated before any job starts. Each job writes only its own slot, so no
    // lock is needed and the order of the tasks survives whichever thread ends first. The vector
    // is implicitly shared: a copy made while jobs run would make found[i] detach, so take none
    // before waitForDone().
    QVector<std::optional<MirrorProblem>> found(tasks.size());
    QThreadPool pool;
    // Zero or a negative number keeps the pool's default, which follows the number of processor
    // cores.
    if (workers > 0)
        pool.setMaxThreadCount(workers);
    // The index is captured by value because the loop moves on; everything else is captured by
    // reference and stays alive because this function waits for the pool.
    for (int i = 0; i < tasks.size(); ++i)
        pool.start([&, i] { found[i] = checkFile(folder, relativeFolder, tasks.at(i)); });
    pool.waitForDone();
    QList<MirrorProblem> problems;
    for (const auto& entry : found) {
        if (entry)
            problems.append(*entry);
    }
    return problems;
}

// Checks one year folder and is meant for a single run(). It keeps references to the options and
// the result, so both must outlive it. The relative folder is either empty or ends in a slash, as
// it is put straight in front of file names.
class YearCheck
{
public:
    YearCheck(const QString& folder, const QString& relativeFolder, int year, const MirrorCheckOptions& options,
              MirrorCheckResult& result)
        : folder(folder), relativeFolder(relativeFolder), options(options), result(result)
    {
        checked.year = year;
    }

    // Each way out goes through finish(), so a year shows up once in the result even if its check
    // stopped early; its counts are then still those of a fresh MirrorYear.
    void run()
    {
        QByteArray pointer;
        QString errorText;
        if (!readWhole(folder + QStringLiteral("/info_v2.bin"), cataloguePointerSize, &pointer, &errorText)) {
            add(MirrorProblem::Kind::Unreadable, QStringLiteral("info_v2.bin"), errorText);
            return finish();
        }
        // Comes before the body is read, so a refused statement is reported even when the body is
        // missing. Its outcome does not stop the run.
        checkStatement(pointer);
        // The pointer's content doubles as the file name of the catalogue body.
        const QString bodyName = QString::fromUtf8(pointer);
        QByteArray body;
        if (!readWhole(folder + QLatin1Char('/') + bodyName, maxCatalogueBodySize, &body, &errorText)) {
            add(MirrorProblem::Kind::Missing, bodyName, errorText);
            return finish();
        }
        QJsonDocument document;
        if (!decodeServerCatalogue(pointer, body, &document)) {
            add(MirrorProblem::Kind::WrongContent, bodyName, QStringLiteral("its content is not the one info_v2.bin names"));
            return finish();
        }
        QString decodeError;
        const Catalogue catalogue = Catalogue::fromDocument(document, &decodeError);
        if (!catalogue.isLoaded()) {
            add(MirrorProblem::Kind::Unreadable, bodyName, decodeError);
            return finish();
        }
        const QList<FileTask> tasks = filesOf(catalogue);
        for (const FileTask& task : tasks)
            (task.sha256.isEmpty() ? checked.deltas : checked.payloads) += 1;
        result.problems += checkFiles(folder, relativeFolder, tasks, options.workers);
        finish();
    }

private:
    void checkStatement(const QByteArray& pointer)
    {
        if (options.trustedKeys.isEmpty())
            return;
        QByteArray bytes;
        // The outcome of the read is deliberately not looked at; verifyReleaseStatement judges
        // whatever bytes there are, so a failed read adds no problem of its own here.
        readWhole(folder + QStringLiteral("/info_v2.sig"), releaseStatementSize + 1, &bytes, nullptr);
        StatementExpectation expected;
        // Ties the check to this pointer's hash, this folder's year and the caller's clock, rather
        // than asking only whether some trusted key signed the statement.
        expected.subject = StatementSubject::CataloguePointer;
        expected.contentHash = cataloguePointerHash(pointer);
        expected.catalogueYear = checked.year;
        expected.now = options.now;
        StatementCheck reason = StatementCheck::Missing;
        ReleaseStatement statement;
        if (!verifyReleaseStatement(bytes, options.trustedKeys, expected, &reason, &statement)) {
            add(MirrorProblem::Kind::StatementRefused, QStringLiteral("info_v2.sig"), statementCheckText(reason));
            return;
        }
        // Filled in only from a verified statement; after a refusal, or without trusted keys, both
        // fields keep their defaults.
        checked.release = statement.releaseNumber;
        checked.expiresAt = statement.expiresAt;
    }

    void add(MirrorProblem::Kind kind, const QString& name, const QString& reason)
    {
        // Paths are given relative to the folder being checked: "2024/" and "info_v2.bin" make
        // "2024/info_v2.bin", while a folder checked directly gives just "info_v2.bin".
        result.problems.append(problem(kind, relativeFolder + name, reason));
    }

    // Stores a copy of the summary, so anything set in checked afterwards would be lost.
    void finish() { result.years.append(checked); }

    const QString folder;
    const QString relativeFolder;
    const MirrorCheckOptions& options;
    MirrorCheckResult& result;
    MirrorYear checked;
};

// The year folders to check: the folder itself when it holds a pointer, else its subfolders
// named by a year that do.
QList<QPair<QString, int>> yearFolders(const QString& folder)
{
    static const QRegularExpression yearName(QStringLiteral("^[0-9]{4}$"));
    const QDir dir(folder);
    QList<QPair<QString, int>> years;
    if (QFileInfo(dir.filePath(QStringLiteral("info_v2.bin"))).isFile()) {
        // A pointer in the folder itself wins and subfolders are not looked at. The year comes
        // from the folder's name and is 0 when that is no number, as with "mirror".
        years.append({QString(), dir.dirName().toInt()});
        return years;
    }
    // Sorted by name, which for four-digit names is also the order of the years. Subfolders
    // without a pointer are passed over and not reported.
    for (const QString& name : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        if (yearName.match(name).hasMatch() && QFileInfo(dir.filePath(name + QStringLiteral("/info_v2.bin"))).isFile())
            years.append({name + QLatin1Char('/'), name.toInt()});
    }
    return years;
}

} // namespace

bool MirrorCheckResult::refused() const
{
    // Looks at refused statements alone; missing or wrong files do not count. Without trusted keys
    // no statement is checked and this is false, so read it together with statementsChecked.
    return std::any_of(problems.cbegin(), problems.cend(),
                       [](const MirrorProblem& p) { return p.kind == MirrorProblem::Kind::StatementRefused; });
}

MirrorCheckResult checkMirror(const QString& folder, const MirrorCheckOptions& options)
{
    MirrorCheckResult result;
    result.statementsChecked = !options.trustedKeys.isEmpty();
    // A folder without any catalogue yields neither years nor problems, so an empty problem list
    // means something only when years is not empty.
    for (const auto& year : yearFolders(folder))
        YearCheck(QDir(folder).filePath(year.first), year.first, year.second, options, result).run();
    return result;
}

QString mirrorProblemKindName(MirrorProblem::Kind kind)
{
    // There is no default branch, so that compilers can warn when a new kind has no name here. The
    // empty string is left for values outside the enum.
    switch (kind) {
    case MirrorProblem::Kind::Missing:
        return QStringLiteral("missing");
    case MirrorProblem::Kind::WrongContent:
        return QStringLiteral("wrongContent");
    case MirrorProblem::Kind::StatementRefused:
        return QStringLiteral("statementRefused");
    case MirrorProblem::Kind::Unreadable:
        return QStringLiteral("unreadable");
    }
    return QString();
}
