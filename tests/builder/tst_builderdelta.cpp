/*
 * Builds small update releases in a temporary folder with buildUpdateFiles and checks the deltas
 * that come out when earlier releases are named. release() writes a source tree, build() wraps it
 * in a configuration of one group and runs the builder, and entryFor() and deltaFiles() read back
 * the catalogue entry and the delta files. QtTest runs init() before each test function and each
 * data row, so a test starts from fresh v1 and v2 outputs, v1 being the earlier release of v2. An
 * earlier release is passed as its update folder, not its source tree, so it has to be built
 * first.
 */
#include "cataloguefixture.h"
// Builds with earlier releases: delta payloads for changed files, listed in their entries.
#include "builder/deltabuilder.h"
#include "builder/packagebuilder.h"
#include "builder/previousrelease.h"
#include "builder/suffixdeltabuilder.h"
#include "core/sha256.h"
#include "packages/catalogue.h"
#include "packages/compression.h"
#include "packages/delta.h"
#include "packages/suffixdelta.h"
#include "packages/x86delta.h"
#include "testsupport.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

namespace {
// Walks the catalogue's two levels, components and then their entries, and returns the first entry
// with this target path. A path that is not there gives an empty object, whose "deltas" then read
// as an empty array; a test that expects no delta must therefore check first that the entry
// exists.
QJsonObject entryFor(const QJsonObject& catalogue, const QString& targetPath)
{
    for (const QJsonValue& component : catalogue.value(QLatin1String("data")).toArray()) {
        for (const QJsonValue& entry : component.toObject().value(QLatin1String("data")).toArray()) {
            if (entry.toObject().value(QLatin1String("targetpath")).toString() == targetPath)
                return entry.toObject();
        }
    }
    return QJsonObject();
}

// Names only, without the folder, sorted by name so that the lists of two folders can be compared
// directly. A folder that does not exist gives an empty list.
QStringList deltaFiles(const QString& folder)
{
    return QDir(folder).entryList({QStringLiteral("*.from.*.bin")}, QDir::Files, QDir::Name);
}



// Each body is made from the one before, so V3 carries both changes, and the definitions must stay
// in this order: constants of one source file are initialised from top to bottom, before main()
// runs.
const QByteArray programV1 = noise(300000, 1);
const QByteArray programV2 = withChange(programV1, 150000, "a small fix");
const QByteArray programV3 = withChange(programV2, 1000, "another fix");
}

class TestBuilderDelta : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void entriesListTheirDeltas_data();
    void entriesListTheirDeltas();
    void deltaRebuildsTheNewBody();
    void withoutPreviousTheBuildIsUnchanged();
    void deltasAreDeterministic();
    void everyPreviousReleaseGivesADelta();
    void unreadablePreviousFailsTheBuild();
    void largeFilesStartedEarlyGiveTheSameRelease_data();
    void largeFilesStartedEarlyGiveTheSameRelease();
    void nativeCodeGetsASuffixArrayDelta();
    void zstdDeltaLevelFollowsTheOtherDeltas();
    void aFileUnderSeveralNamesStartsEarlyOnce();

private:
    QString release(const QString& name, const QMap<QString, QByteArray>& files);
    // The defaults suit tests that do not care about scheduling: two workers and whatever byte
    // budget BuildOptions itself starts with.
    bool build(const QString& source, const QString& targetFolder, const QStringList& previous, int workers = 2,
               qint64 byteBudget = BuildOptions().byteBudget);

    // Owns the folder that the paths below point into. init() replaces it, which deletes the
    // previous test's tree, so no path may be kept from one test to the next.
    std::unique_ptr<QTemporaryDir> dir;
    QString root;
    QString targetV1;
    QString targetV2;
};

// The map's keys are paths relative to the new folder. The returned path ends in a slash, and
// callers rely on that: they append relative names directly and cut the prefix off by its length.
// Files already in a folder of the same name stay there, so a test gives each release a name of
// its own.
QString TestBuilderDelta::release(const QString& name, const QMap<QString, QByteArray>& files)
{
    const QString folder = root + name + QLatin1Char('/');
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        QDir().mkpath(QFileInfo(folder + it.key()).absolutePath());
        writeFile(folder + it.key(), it.value());
    }
    return folder;
}

// Every call overwrites the same builder.xml, so builds must run one after the other. The source
// path goes into the XML attribute unescaped and must hold no apostrophe, ampersand or angle
// bracket. The builder's own result is returned, which lets a test expect failure as well as
// success.
bool TestBuilderDelta::build(const QString& source, const QString& targetFolder, const QStringList& previous,
                             int workers, qint64 byteBudget)
{
    const QString configuration = root + QStringLiteral("builder.xml");
    writeFile(configuration, QStringLiteral("<updater_document year='2027' version='2027.1'>"
                                            "<group name='Programm' type='exec' srcdir='%1'/></updater_document>")
                                 .arg(source)
                                 .toUtf8());
    BuildOptions options;
    options.targetFolder = targetFolder;
    options.archivePath = QString();
    options.previousFolders = previous;
    options.workerCount = workers;
    options.byteBudget = byteBudget;
    QString archive;
    return buildUpdateFiles(configuration, archive, options);
}

// When a check in here fails, QtTest does not run the test function, so the tests may take both
// releases for granted.
void TestBuilderDelta::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    root = dir->path() + QLatin1Char('/');
    // Relative paths now resolve inside the temporary folder instead of wherever the test was
    // started.
    QVERIFY(QDir::setCurrent(root));
    targetV1 = root + QStringLiteral("v1/");
    targetV2 = root + QStringLiteral("v2/");
    // Between them the two trees hold one file for each case: changed and large, unchanged,
    // removed, new, and changed but tiny.
    const QString v1 = release(QStringLiteral("r1"), {{"bin/program.exe", programV1}, {"same.txt", "unchanged"},
                                                      {"removed.txt", "gone in 2"}, {"tiny.txt", "one"}});
    const QString v2 = release(QStringLiteral("r2"), {{"bin/program.exe", programV2}, {"same.txt", "unchanged"},
                                                      {"new.txt", "new in 2"}, {"tiny.txt", "two"}});
    // The order matters: the second build reads the folder the first one wrote.
    QVERIFY(build(v1, targetV1, {}));
    QVERIFY(build(v2, targetV2, {targetV1}));
}

void TestBuilderDelta::entriesListTheirDeltas_data()
{
    QTest::addColumn<QString>("targetPath");
    QTest::addColumn<QByteArray>("oldBody");   // null: no delta expected
    QTest::newRow("changed, delta far smaller") << "bin/program.exe" << programV1;
    QTest::newRow("unchanged") << "same.txt" << QByteArray();
    QTest::newRow("new") << "new.txt" << QByteArray();
    // A few bytes: the delta is not under half the full payload.
    QTest::newRow("changed, delta too large") << "tiny.txt" << QByteArray();
}

// The old body decides what is checked. With one, the entry must list exactly one delta whose
// source hash, file name and size agree with the file on disk; without one, there must be neither
// a list nor a file.
void TestBuilderDelta::entriesListTheirDeltas()
{
    QFETCH(QString, targetPath);
    QFETCH(QByteArray, oldBody);
    const QJsonObject entry = entryFor(fixture::catalogueIn(targetV2), targetPath);
    // Checked before the branch, since an entry that is missing altogether has no "deltas" either
    // and would let the rows without a delta pass.
    QVERIFY(!entry.isEmpty());
    const QString sha = entry.value(QLatin1String("sha256")).toString();
    // isNull() and not isEmpty(): the rows without a delta pass a default-constructed QByteArray,
    // which is null, while an old body of no bytes could still be told apart from it.
    if (oldBody.isNull()) {
        QVERIFY(!entry.contains(QLatin1String("deltas")));
        // Delta names begin with the hash of the new body, so this also catches a delta that was
        // written to disk but not listed.
        QVERIFY(deltaFiles(targetV2).filter(sha + QLatin1String(".from.")).isEmpty());
        return;
    }
    const QJsonArray deltas = entry.value(QLatin1String("deltas")).toArray();
    QCOMPARE(deltas.size(), 1);
    const QString from = deltas.at(0).toObject().value(QLatin1String("from")).toString();
    QCOMPARE(from, sha256Hex(oldBody));
    // The name is built by hand here, new hash first and old hash second, so that the naming
    // scheme itself is under test and not only its helper.
    const QString path = targetV2 + sha + QLatin1String(".from.") + from + QLatin1String(".bin");
    QVERIFY2(QFileInfo::exists(path), qPrintable(path));
    // JSON numbers come back as doubles, which hold whole numbers exactly up to 2^53, far beyond a
    // file size here.
    QCOMPARE(qint64(deltas.at(0).toObject().value(QLatin1String("size")).toDouble()), QFileInfo(path).size());
    // A delta must be strictly under half the full payload. For a payload of 1000 bytes, a delta
    // of 499 passes (998 < 1000) and one of 500 does not (1000 < 1000 is false).
    QVERIFY(2 * QFileInfo(path).size() < QFileInfo(targetV2 + sha + QLatin1String(".bin")).size());
}

void TestBuilderDelta::deltaRebuildsTheNewBody()
{
    // Only the program gets a delta in v2, so the first file is the right one. The check also
    // guards first() below, which must not be called on an empty list.
    QCOMPARE(deltaFiles(targetV2).size(), 1);
    QByteArray rebuilt;
    QString error;
    QVERIFY2(applyDelta(programV1, readFile(targetV2 + deltaFiles(targetV2).first()), programV2.size(), &rebuilt,
                        &error),
             qPrintable(error));
    QVERIFY(rebuilt == programV2);
}

// Builds the r2 tree again without an earlier release and compares both outputs: the catalogues
// after taking out the keys that may differ, then the names of the payload files.
void TestBuilderDelta::withoutPreviousTheBuildIsUnchanged()
{
    const QString plain = root + QStringLiteral("plain/");
    QVERIFY(build(root + QStringLiteral("r2/"), plain, {}));
    QVERIFY(deltaFiles(plain).isEmpty());
    // The same catalogue but for the new key: what an updater without deltas reads is unchanged.
    QJsonObject withDeltas = fixture::catalogueIn(targetV2);
    // Qt's JSON values are copies, so changing an entry does not touch the catalogue. Each level
    // has to be put back into its parent: entry, entries, component, components, catalogue. The
    // first component is enough, as the configuration written by build() has a single group.
    QJsonArray components = withDeltas.value(QLatin1String("data")).toArray();
    QJsonObject component = components.at(0).toObject();
    QJsonArray entries = component.value(QLatin1String("data")).toArray();
    for (int i = 0; i < entries.size(); ++i) {
        QJsonObject entry = entries.at(i).toObject();
        entry.remove(QLatin1String("deltas"));
        // Taken out on both sides, so that a different value in the two builds does not fail the
        // comparison.
        entry.remove(QLatin1String("time_r"));
        entries[i] = entry;
    }
    component.insert(QLatin1String("data"), entries);
    components[0] = component;
    withDeltas.insert(QLatin1String("data"), components);
    QJsonObject without = fixture::catalogueIn(plain);
    components = without.value(QLatin1String("data")).toArray();
    component = components.at(0).toObject();
    entries = component.value(QLatin1String("data")).toArray();
    // Here "deltas" is left in place on purpose: a build without earlier releases that still wrote
    // the key would make the catalogues differ and fail the test.
    for (int i = 0; i < entries.size(); ++i) {
        QJsonObject entry = entries.at(i).toObject();
        entry.remove(QLatin1String("time_r"));
        entries[i] = entry;
    }
    component.insert(QLatin1String("data"), entries);
    components[0] = component;
    without.insert(QLatin1String("data"), components);
    QCOMPARE(withDeltas, without);
    // Both lists come in QDir's default order by name, so once the extra names are removed they
    // can be compared position by position.
    QStringList payloads = QDir(plain).entryList({QStringLiteral("*.bin")}, QDir::Files);
    QStringList payloadsWithDeltas = QDir(targetV2).entryList({QStringLiteral("*.bin")}, QDir::Files);
    for (const QString& name : deltaFiles(targetV2))
        payloadsWithDeltas.removeAll(name);
    // The catalogue bodies differ (one has the key); every body payload is the same.
    payloads.removeAll(QString::fromUtf8(readFile(plain + cataloguePointerFileName())));
    // The text in the pointer file is the name of the catalogue's own file, which is how that one
    // file can be dropped without knowing its hash.
    payloadsWithDeltas.removeAll(QString::fromUtf8(readFile(targetV2 + cataloguePointerFileName())));
    QCOMPARE(payloadsWithDeltas, payloads);
}

// One worker here against the two workers of init(): neither the number of threads nor the order
// in which jobs finish may show in the delta bytes. The names are compared first, so a delta
// absent from one folder is noticed as well.
void TestBuilderDelta::deltasAreDeterministic()
{
    const QString again = root + QStringLiteral("again/");
    QVERIFY(build(root + QStringLiteral("r2/"), again, {targetV1}, 1));
    QCOMPARE(deltaFiles(again), deltaFiles(targetV2));
    for (const QString& name : deltaFiles(again))
        QCOMPARE(readFile(again + name), readFile(targetV2 + name));
}

// v3 names two earlier releases with different bodies of the program, so its entry must list one
// delta from each, and one file must exist for each.
void TestBuilderDelta::everyPreviousReleaseGivesADelta()
{
    const QString v3 = release(QStringLiteral("r3"), {{"bin/program.exe", programV3}});
    const QString target = root + QStringLiteral("v3/");
    QVERIFY(build(v3, target, {targetV1, targetV2}));
    const QJsonArray deltas = entryFor(fixture::catalogueIn(target), QStringLiteral("bin/program.exe"))
                                  .value(QLatin1String("deltas"))
                                  .toArray();
    QStringList froms;
    for (const QJsonValue& delta : deltas)
        froms << delta.toObject().value(QLatin1String("from")).toString();
    // The expected hashes are sorted but the ones read from the catalogue are not. This pins the
    // order in the catalogue itself: by source hash, whatever the order of the folders passed to
    // the build.
    QStringList expected{sha256Hex(programV1), sha256Hex(programV2)};
    expected.sort();
    QCOMPARE(froms, expected);
    QCOMPARE(deltaFiles(target).size(), 2);
}

// A named earlier release that cannot be read must stop the build, not merely leave out its
// deltas. No pointer file may remain, because the pointer is what leads to a catalogue.
void TestBuilderDelta::unreadablePreviousFailsTheBuild()
{
    const QString target = root + QStringLiteral("v2b/");
    QVERIFY(!build(root + QStringLiteral("r2/"), target, {root + QStringLiteral("nowhere/")}));
    QVERIFY(!QFileInfo::exists(target + cataloguePointerFileName()));
}

// Files of a megabyte and more with earlier bodies are started before the walk reaches them, their
// results taken over by the walk's own jobs: the release must be the same however that interleaves,
// with one body at two paths, a delta not worth writing and jobs over the byte budget among them.
void TestBuilderDelta::largeFilesStartedEarlyGiveTheSameRelease_data()
{
    QTest::addColumn<int>("workers");
    QTest::addColumn<qint64>("byteBudget");
    QTest::newRow("one worker") << 1 << BuildOptions().byteBudget;
    QTest::newRow("four workers") << 4 << BuildOptions().byteBudget;
    // 1 << 20 is 1,048,576 bytes, less than each of the large bodies of the test: 3,145,728,
    // 1,572,864 and 1,310,720. A single large job is thus over the budget by itself and must still
    // be carried out.
    QTest::newRow("four workers, every large job over the budget") << 4 << qint64(1 << 20);
    QTest::newRow("eight workers, small budget") << 8 << qint64(12 << 20);
}

// Builds the second release with the given workers and budget, and once more with one worker and
// no earlier release as the reference. The entries must agree on the hashes, each delta must
// rebuild its body, and the remaining payloads must be the same byte for byte.
void TestBuilderDelta::largeFilesStartedEarlyGiveTheSameRelease()
{
    QFETCH(int, workers);
    QFETCH(qint64, byteBudget);
    // Each size is above a mebibyte, the size from which files are started early: 3 << 20 is 3
    // MiB, 3 << 19 is 1.5 MiB and 5 << 18 is 1.25 MiB.
    const QByteArray big = noise(3 << 20, 21);
    const QByteArray other = noise(3 << 19, 22);
    const QByteArray replaced = noise(5 << 18, 23);
    const QByteArray bigV2 = withChange(big, 1 << 20, "patched");
    const QByteArray otherV2 = withChange(other, 4000, "patched too");
    const QString r1 = release(QStringLiteral("large1"), {{"lib/big.dll", big}, {"lib/twin.dll", big},
                                                          {"lib/other.dll", other}, {"lib/replaced.dll", replaced},
                                                          {"small.txt", "small"}});
    // big.dll and twin.dll change in the same way and so keep sharing one body. replaced.dll gets
    // unrelated content of the same length, which leaves a delta nothing useful to take from the
    // old body.
    const QString r2 = release(QStringLiteral("large2"), {{"lib/big.dll", bigV2}, {"lib/twin.dll", bigV2},
                                                          {"lib/other.dll", otherV2},
                                                          {"lib/replaced.dll", noise(5 << 18, 24)},
                                                          {"small.txt", "small, changed"}});
    const QString old = root + QStringLiteral("large-v1/");
    const QString target = root + QStringLiteral("large-v2/");
    const QString reference = root + QStringLiteral("large-reference/");
    QVERIFY(build(r1, old, {}));
    QVERIFY(build(r2, target, {old}, workers, byteBudget));
    // Without earlier releases nothing starts early: the walk's order alone.
    QVERIFY(build(r2, reference, {}, 1));

    const QJsonObject catalogue = fixture::catalogueIn(target);
    for (const QString& path : {QStringLiteral("lib/big.dll"), QStringLiteral("lib/twin.dll"),
                                QStringLiteral("lib/other.dll"), QStringLiteral("lib/replaced.dll")}) {
        const QJsonObject entry = entryFor(catalogue, path);
        const QJsonObject plain = entryFor(fixture::catalogueIn(reference), path);
        QCOMPARE(entry.value(QLatin1String("sha256")), plain.value(QLatin1String("sha256")));
        const QJsonArray deltas = entry.value(QLatin1String("deltas")).toArray();
        // The replaced file's delta is worked out but is too large to keep, so its entry must list
        // none.
        QCOMPARE(deltas.size(), path == QLatin1String("lib/replaced.dll") ? 0 : 1);
        for (const QJsonValue& delta : deltas) {
            const QString from = delta.toObject().value(QLatin1String("from")).toString();
            const QString name = deltaPayloadName(entry.value(QLatin1String("sha256")).toString(), from);
            QCOMPARE(qint64(delta.toObject().value(QLatin1String("size")).toDouble()), QFileInfo(target + name).size());
            QByteArray rebuilt;
            QString error;
            // big.dll and twin.dll share the old body. replaced.dll has no deltas and does not get
            // into this loop, so two choices are enough.
            const QByteArray oldBody = path == QLatin1String("lib/other.dll") ? other : big;
            QVERIFY2(applyDelta(oldBody, readFile(target + name), plain.value(QLatin1String("size")).toDouble(),
                                &rebuilt, &error), qPrintable(error));
            QCOMPARE(sha256Hex(rebuilt), entry.value(QLatin1String("sha256")).toString());
        }
    }
    // One delta per pair of bodies: the twin shares the big file's; the small file's is too large.
    QCOMPARE(deltaFiles(target).size(), 2);
    // What is left after taking out the deltas and the catalogue's own file must match the
    // reference, in names and then in content.
    QStringList payloads = QDir(target).entryList({QStringLiteral("*.bin")}, QDir::Files, QDir::Name);
    for (const QString& name : deltaFiles(target))
        payloads.removeAll(name);
    payloads.removeAll(QString::fromUtf8(readFile(target + cataloguePointerFileName())));
    QStringList plainPayloads = QDir(reference).entryList({QStringLiteral("*.bin")}, QDir::Files, QDir::Name);
    plainPayloads.removeAll(QString::fromUtf8(readFile(reference + cataloguePointerFileName())));
    QCOMPARE(payloads, plainPayloads);
    // qAsConst keeps the loop from detaching the list. The pointer file is passed over, since its
    // content names the catalogue, and the two catalogues differ by their "deltas".
    for (const QString& name : qAsConst(payloads)) {
        if (name != cataloguePointerFileName())
            QCOMPARE(readFile(target + name), readFile(reference + name));
    }
}

// Native code gets a suffix-array delta beside the zstd one and, for an x86-64 image, an x86-64
// delta, under a key and names older updaters never look at; "deltas" keeps only zstd deltas,
// which they can apply, and the suffix-array delta stays for updaters without the x86-64 method.
void TestBuilderDelta::nativeCodeGetsASuffixArrayDelta()
{
    // Two builds of a small program of this platform's (ELF here, PE under Wine) by the compiler.
#ifdef Q_OS_WIN
    const QString program = QCoreApplication::applicationDirPath() + QStringLiteral("/kv_x86pair_v%1.exe");
#else
    const QString program = QCoreApplication::applicationDirPath() + QStringLiteral("/kv_x86pair_v%1");
#endif
    // The two programs lie beside the test executable; arg(1) and arg(2) fill in the version in
    // their names.
    const QByteArray toolV1 = readFile(program.arg(1));
    const QByteArray toolV2 = readFile(program.arg(2));
    QVERIFY(looksLikeNativeCode(toolV1));
    // The premises are checked first, so that a program of another kind fails here with a clear
    // cause and not further down as a delta that was not found.
    QVERIFY(looksLikeX86Image(toolV1) && looksLikeX86Image(toolV2));
    const QString v1 = release(QStringLiteral("n1"), {{"bin/tool", toolV1}, {"data.bin", programV1}});
    const QString v2 = release(QStringLiteral("n2"), {{"bin/tool", toolV2}, {"data.bin", programV2}});
    const QString old = root + QStringLiteral("n1-update/");
    const QString target = root + QStringLiteral("n2-update/");
    QVERIFY(build(v1, old, {}));
    QVERIFY(build(v2, target, {old}));
    const QJsonObject catalogue = fixture::catalogueIn(target);
    const QJsonObject entry = entryFor(catalogue, QStringLiteral("bin/tool"));
    const QString newHash = sha256Hex(toolV2);
    const QString oldHash = sha256Hex(toolV1);

    const QJsonArray deltas = entry.value(QLatin1String("deltas")).toArray();
    QCOMPARE(deltas.size(), 1);
    const QByteArray zstdDelta = readFile(target + deltaPayloadName(newHash, oldHash));
    QCOMPARE(deltas.at(0).toObject().value(QLatin1String("size")).toDouble(), double(zstdDelta.size()));
    QByteArray body;
    QString error;
    QVERIFY2(applyDelta(toolV1, zstdDelta, toolV2.size(), &body, &error), qPrintable(error));
    QVERIFY(body == toolV2);

    // The order in the list is part of the check: the table below is walked with the same index,
    // "sadiff" first and "x86diff" second.
    const QJsonArray methodDeltas = entry.value(QLatin1String("method_deltas")).toArray();
    QCOMPARE(methodDeltas.size(), 2);
    const QByteArray suffixDelta = readFile(target + suffixDeltaName(newHash, oldHash));
    const QByteArray x86Delta = readFile(target + x86DeltaName(newHash, oldHash));
    // Both methods share one signature, so a table can drive the same checks. The byte arrays are
    // held by reference and must outlive the table.
    const struct {
        const char* method;
        const QByteArray& bytes;
        bool (*apply)(ByteView, ByteView, qint64, const BodySink&, QString*);
    } methods[] = {{"sadiff", suffixDelta, applySuffixDelta}, {"x86diff", x86Delta, applyX86Delta}};
    for (int i = 0; i < 2; ++i) {
        const QJsonObject listed = methodDeltas.at(i).toObject();
        QCOMPARE(listed.value(QLatin1String("from")).toString(), oldHash);
        QCOMPARE(listed.value(QLatin1String("method")).toString(), QString::fromLatin1(methods[i].method));
        QCOMPARE(listed.value(QLatin1String("size")).toDouble(), double(methods[i].bytes.size()));
        // The sink below appends, and the body still holds the result of the check before. Without
        // clearing it, the next result would be added behind the old one and never match.
        body.clear();
        QVERIFY2(methods[i].apply(ByteView{toolV1.constData(), toolV1.size()},
                                  ByteView{methods[i].bytes.constData(), methods[i].bytes.size()}, toolV2.size(),
                                  [&](const char* data, qint64 size, QString*) {
                                      // The rebuilt body may arrive in several pieces. QByteArray
                                      // takes an int length here, so a single piece has to stay
                                      // below 2 GiB.
                                      body.append(data, int(size));
                                      return true;
                                  },
                                  &error),
                 qPrintable(error));
        QVERIFY(body == toolV2);
    }
    // Each is written only when it is the smallest so far.
    QVERIFY(suffixDelta.size() < zstdDelta.size());
    QVERIFY(x86Delta.size() < suffixDelta.size());

    // Not native code: the zstd delta alone.
    const QJsonObject data = entryFor(catalogue, QStringLiteral("data.bin"));
    QCOMPARE(data.value(QLatin1String("deltas")).toArray().size(), 1);
    QVERIFY(!data.contains(QLatin1String("method_deltas")));
    // Counted over the whole folder: one file of each kind belongs to the tool, so none can have
    // been written for data.bin without being listed.
    QCOMPARE(QDir(target).entryList({QStringLiteral("*.sadiff.*.bin")}, QDir::Files).size(), 1);
    QCOMPARE(QDir(target).entryList({QStringLiteral("*.x86diff.*.bin")}, QDir::Files).size(), 1);

    // A second build finds the files and lists them as the first did; another target, built on
    // one worker, gets the same bytes.
    QVERIFY(build(v2, target, {old}));
    // The whole entry is compared, not just its deltas, so reusing files already in the folder
    // must not change any other key either.
    QCOMPARE(entryFor(fixture::catalogueIn(target), QStringLiteral("bin/tool")), entry);
    const QString again = root + QStringLiteral("n2-again/");
    QVERIFY(build(v2, again, {old}, 1));
    QVERIFY(readFile(again + deltaPayloadName(newHash, oldHash)) == zstdDelta);
    QVERIFY(readFile(again + suffixDeltaName(newHash, oldHash)) == suffixDelta);
    QVERIFY(readFile(again + x86DeltaName(newHash, oldHash)) == x86Delta);
}

// A large native body's zstd delta, made beside its suffix-array delta, is made at the level that
// spares the build its time; a small one's and any other body's at the strong level.
void TestBuilderDelta::zstdDeltaLevelFollowsTheOtherDeltas()
{
#ifdef Q_OS_WIN
    const QString program = QCoreApplication::applicationDirPath() + QStringLiteral("/kv_x86pair_v%1.exe");
#else
    const QString program = QCoreApplication::applicationDirPath() + QStringLiteral("/kv_x86pair_v%1");
#endif
    const QByteArray toolV1 = readFile(program.arg(1));
    const QByteArray toolV2 = readFile(program.arg(2));
    // The program with data behind it, as large libraries carry: over a mebibyte.
    const QByteArray tail = noise(1200000, 5);
    // The program stays in front, so the body still begins like an executable, and the 1,200,000
    // bytes behind it alone exceed a mebibyte (1,048,576).
    const QByteArray largeV1 = toolV1 + tail;
    const QByteArray largeV2 = toolV2 + withChange(tail, 600000, "changed data");
    QVERIFY(looksLikeNativeCode(largeV1) && looksLikeNativeCode(largeV2));
    const QString old = root + QStringLiteral("l1-update/");
    const QString target = root + QStringLiteral("l2-update/");
    QVERIFY(build(release(QStringLiteral("l1"), {{"bin/large", largeV1}, {"bin/tool", toolV1}, {"data.bin", programV1}}),
                  old, {}));
    QVERIFY(build(release(QStringLiteral("l2"), {{"bin/large", largeV2}, {"bin/tool", toolV2}, {"data.bin", programV2}}),
                  target, {old}, 3));
    // Each pair names the role its delta is expected to be made with. The loop makes that delta
    // directly and compares it byte for byte with the file from the build, so a wrong level shows
    // even though the delta would still apply.
    const struct {
        const QByteArray& oldBody;
        const QByteArray& newBody;
        ZstdDeltaRole role;
    } pairs[] = {{largeV1, largeV2, ZstdDeltaRole::BesideNativeDeltas},
                 {toolV1, toolV2, ZstdDeltaRole::Only},
                 {programV1, programV2, ZstdDeltaRole::Only}};
    QString error;
    for (const auto& pair : pairs) {
        QByteArray expected;
        QVERIFY2(makeDelta(pair.oldBody, pair.newBody, &expected, &error, 1, pair.role), qPrintable(error));
        const QString name = deltaPayloadName(sha256Hex(pair.newBody), sha256Hex(pair.oldBody));
        QVERIFY2(readFile(target + name) == expected, qPrintable(name));
    }
    // The two levels do give other bytes for the large body.
    QByteArray strong;
    // Shows that the loop above can tell the roles apart. If both gave the same bytes for the
    // large body, that loop would pass whichever role the build had used.
    QVERIFY2(makeDelta(largeV1, largeV2, &strong, &error, 1, ZstdDeltaRole::Only), qPrintable(error));
    QVERIFY(readFile(target + deltaPayloadName(sha256Hex(largeV2), sha256Hex(largeV1))) != strong);
}

// A library under its three names (two links to it) is started early once: under each name, the
// later ones only waited for the first one's deltas and held back the next large file.
void TestBuilderDelta::aFileUnderSeveralNamesStartsEarlyOnce()
{
#ifdef Q_OS_WIN
    QSKIP("links of this kind are a POSIX matter");
#else
    // The appended "tool" makes the second file 300,004 bytes against 300,000, so the two have a
    // definite order by size and different hashes.
    const QString v1 = release(QStringLiteral("s1"), {{"lib/libx.so.1.0", programV1}, {"bin/tool", programV1 + "tool"}});
    const QString v2 = release(QStringLiteral("s2"), {{"lib/libx.so.1.0", programV2}, {"bin/tool", programV2 + "tool"}});
    // The links are relative and form a chain, libx.so to libx.so.1 to libx.so.1.0, so they
    // resolve inside whichever release folder holds them. The earlier release has them too, so
    // each name exists on both sides.
    for (const QString& folder : {v1, v2}) {
        QVERIFY(QFile::link(QStringLiteral("libx.so.1.0"), folder + QStringLiteral("lib/libx.so.1")));
        QVERIFY(QFile::link(QStringLiteral("libx.so.1"), folder + QStringLiteral("lib/libx.so")));
    }
    const QString old = root + QStringLiteral("s1-update/");
    QVERIFY(build(v1, old, {}));
    CPreviousReleases previous;
    QString error;
    QVERIFY2(previous.load({old}, &error), qPrintable(error));
    // The candidates come back largest first. The second argument does not limit their number, as
    // two are expected here.
    const QVector<CPreviousReleases::Candidate> candidates = previous.largestCandidates(v2, 1);
    // The release path ends in a slash, so cutting off its length leaves a path relative to the
    // release.
    QStringList paths;
    for (const CPreviousReleases::Candidate& candidate : candidates)
        paths.append(candidate.path.mid(v2.size()));
    // The tool is larger; of the library's names the first in order stands for it.
    QCOMPARE(paths, QStringList({QStringLiteral("bin/tool"), QStringLiteral("lib/libx.so")}));
    // The build still lists the deltas under every name.
    const QString target = root + QStringLiteral("s2-update/");
    QVERIFY(build(v2, target, {old}, 4));
    const QJsonObject catalogue = fixture::catalogueIn(target);
    // Starting early is only a matter of scheduling: the names that were not candidates must still
    // get the shared delta in their own entries.
    for (const char* name : {"lib/libx.so", "lib/libx.so.1", "lib/libx.so.1.0"})
        QCOMPARE(entryFor(catalogue, QLatin1String(name)).value(QLatin1String("deltas")).toArray().size(), 1);
#endif
}

QTEST_GUILESS_MAIN(TestBuilderDelta)
#include "tst_builderdelta.moc"
