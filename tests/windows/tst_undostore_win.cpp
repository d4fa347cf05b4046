/*
 * Both tests play an updater run against a temporary folder and compare each entry's state before
 * the run with its state after the undo. A run starts with begin(); after that the recorder is
 * told of each change before it happens, and writeTargetFile() or setTargetTimes() makes the
 * change. The first test closes the run with end() and takes it back through undoLastRun(), the
 * second takes it back from inside with revert(). The Win32 helpers read and set what the
 * comparison needs: attributes, creation time and link counts.
 */
#include "install/targetwrite.h"
#include "install/undostore.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <windows.h>

// The undo store on Windows: an old body is kept as a hard link (CreateHardLinkW) before the new
// file is moved over its name (MoveFileExW), removed entries are moved into the store, and the
// undo brings back every body, attribute (read-only included) and time, creation time too.
class TestUndoStoreWin : public QObject
{
    Q_OBJECT
private slots:
    void keptAsHardLinkAndTakenBack();
    void allOrNothingTakesItselfBack();

private:
    // What the tests compare of one file or folder. A State left at its defaults stands for an
    // entry that does not exist, so two missing entries compare equal.
    struct State {
        QByteArray body;
        DWORD attributes = 0;
        FILETIME created = {};
        FILETIME modified = {};
        bool exists = false;
    };
    static State stateOf(const QString& path);
    static bool sameState(const State& a, const State& b);
    static bool setTimes(const QString& path, qint64 secondsSinceEpoch);
    static DWORD linkCount(const QString& path);
};

namespace {

// Backslash form for the W functions. Callers use native(path).c_str() inside the call itself,
// because the temporary string dies at the end of that expression.
std::wstring native(const QString& path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

// Creates the parent folders first, so "plugins/platforms/qwindows.dll" needs no preparation. A
// short write counts as failure.
bool write(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

TargetTimes catalogueTimes(qint64 secondsSinceEpoch)
{
    const QDateTime time = QDateTime::fromSecsSinceEpoch(secondsSinceEpoch, Qt::UTC);
    return TargetTimes{time, time, time};
}

} // namespace

TestUndoStoreWin::State TestUndoStoreWin::stateOf(const QString& path)
{
    State state;
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder; without it "plugins"
    // would look missing.
    const HANDLE file = CreateFileW(native(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return state;
    BY_HANDLE_FILE_INFORMATION information = {};
    GetFileInformationByHandle(file, &information);
    CloseHandle(file);
    state.exists = true;
    state.attributes = information.dwFileAttributes;
    state.created = information.ftCreationTime;
    state.modified = information.ftLastWriteTime;
    QFile content(path);
    // A folder keeps an empty body; its attributes and times are still compared.
    if (!(information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && content.open(QIODevice::ReadOnly))
        state.body = content.readAll();
    return state;
}

// Two FILETIMEs are equal when CompareFileTime gives 0. The last access time is left out, since
// merely reading a file may change it.
bool TestUndoStoreWin::sameState(const State& a, const State& b)
{
    return a.exists == b.exists && a.body == b.body && a.attributes == b.attributes
        && CompareFileTime(&a.created, &b.created) == 0 && CompareFileTime(&a.modified, &b.modified) == 0;
}

bool TestUndoStoreWin::setTimes(const QString& path, qint64 secondsSinceEpoch)
{
    const HANDLE file = CreateFileW(native(path).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    // FILETIME counts 100 ns steps from 1601, so the seconds are scaled by ten million and the
    // distance to 1970 is added: 1600000000 becomes 132444736000000000. The sum needs 64 bits and
    // is then split into two halves.
    const quint64 value = quint64(secondsSinceEpoch) * 10000000ull + 116444736000000000ull;
    FILETIME time;
    time.dwLowDateTime = DWORD(value & 0xFFFFFFFFu);
    time.dwHighDateTime = DWORD(value >> 32);
    const bool ok = SetFileTime(file, &time, &time, &time) != FALSE;
    CloseHandle(file);
    return ok;
}

// Number of names the file's body has on the volume; 0 when the file cannot be opened, so a
// failure never passes for a real count.
DWORD TestUndoStoreWin::linkCount(const QString& path)
{
    const HANDLE file = CreateFileW(native(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    BY_HANDLE_FILE_INFORMATION information = {};
    GetFileInformationByHandle(file, &information);
    CloseHandle(file);
    return information.nNumberOfLinks;
}

void TestUndoStoreWin::keptAsHardLinkAndTakenBack()
{
    QTemporaryDir root;
    const QString folder = QDir::fromNativeSeparators(root.path()) + "/";
    QVERIFY(write(folder + "kontovia.exe", "old program"));
    QVERIFY(write(folder + "schreibgeschuetzt.txt", "old, read-only"));
    QVERIFY(write(folder + "ericapi.dll", "obsolete"));
    QVERIFY(write(folder + "plugins/platforms/qwindows.dll", "obsolete plugin"));
    QVERIFY(write(folder + "lizenz.txt", "times only"));
    // The run later writes 1700000000, so a time that the undo fails to bring back shows up as a
    // difference.
    for (const char* name : {"kontovia.exe", "schreibgeschuetzt.txt", "ericapi.dll", "lizenz.txt"})
        QVERIFY(setTimes(folder + name, 1600000000));
    QVERIFY(SetFileAttributesW(native(folder + "schreibgeschuetzt.txt").c_str(), FILE_ATTRIBUTE_READONLY));
    const QStringList names{"kontovia.exe", "schreibgeschuetzt.txt", "ericapi.dll", "plugins", "plugins/platforms/qwindows.dll",
                            "lizenz.txt", "neu", "neu/modul.dll"};
    // Taken after all times and attributes are set. "neu" and "neu/modul.dll" do not exist yet, so
    // their default State demands that the undo remove both.
    QMap<QString, State> before;
    for (const QString& name : names)
        before.insert(name, stateOf(folder + name));

    UndoRecorder recorder(folder);
    LogText log;
    UndoRunInfo info;
    info.year = 2031;
    info.release = 7;
    info.fingerprint = QByteArray(32, 'x');
    QVERIFY(recorder.begin(info, log));
    QVERIFY(recorder.isActive());
    for (const char* name : {"kontovia.exe", "schreibgeschuetzt.txt", "neu/modul.dll"}) {
        QVERIFY(recorder.beforeWrite(name, log));
        // The old body has a second name in the store now: a hard link, not a copy.
        if (QFileInfo::exists(folder + name))
            QCOMPARE(linkCount(folder + name), DWORD(2));
        const TargetWriteResult written = writeTargetFile(folder, name, QByteArray("new ") + name, catalogueTimes(1700000000));
        QVERIFY2(written.failed == TargetStep::None, qPrintable(written.errorText));
    }
    // The name kontovia.exe now leads to the new body, while the link in the store still reaches
    // the old one.
    QCOMPARE(stateOf(folder + "kv_undo.kvnew/kept/1").body, QByteArray("old program"));
    QCOMPARE(recorder.takeAway("ericapi.dll", log), UndoRecorder::TakeAway::Moved);
    // A whole folder goes in one call; the file below it is in names too, so its return is checked
    // as well.
    QCOMPARE(recorder.takeAway("plugins", log), UndoRecorder::TakeAway::Moved);
    QVERIFY(!QFileInfo::exists(folder + "plugins"));
    // Only the times of this file change, its body stays, so beforeTimes() is called instead of
    // beforeWrite().
    QVERIFY(recorder.beforeTimes("lizenz.txt", log));
    QCOMPARE(setTargetTimes(folder, "lizenz.txt", catalogueTimes(1700000000)).failed, TargetStep::None);
    recorder.end(true, log);
    QCOMPARE(stateOf(folder + "kontovia.exe").body, QByteArray("new kontovia.exe"));

    LogText undoLog;
    // The undo is given the folder and a log but not the recorder, so it has to work from what the
    // run left in the folder.
    QCOMPARE(undoLastRun(folder, undoLog), UndoResult::Undone);
    for (const QString& name : names)
        QVERIFY2(sameState(stateOf(folder + name), before.value(name)), qPrintable(name));
    // The kept bodies have gone back to their places; a single entry remains in the store.
    QCOMPARE(QDir(folder + "kv_undo.kvnew").entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"undone"});
}

// Reverts an all-or-nothing run before any end(): one file is replaced and one is created in a new
// folder. Afterwards the old file must match in body, attributes and times.
void TestUndoStoreWin::allOrNothingTakesItselfBack()
{
    QTemporaryDir root;
    const QString folder = QDir::fromNativeSeparators(root.path()) + "/";
    QVERIFY(write(folder + "a.dll", "old a"));
    const State before = stateOf(folder + "a.dll");
    UndoRecorder recorder(folder);
    LogText log;
    UndoRunInfo info;
    info.fingerprint = QByteArray(32, 'y');
    info.allOrNothing = true;
    QVERIFY(recorder.begin(info, log));
    QVERIFY(recorder.beforeWrite("a.dll", log));
    QCOMPARE(writeTargetFile(folder, "a.dll", QByteArray("new a"), TargetTimes()).failed, TargetStep::None);
    QVERIFY(recorder.beforeWrite("b/c.dll", log));
    QCOMPARE(writeTargetFile(folder, "b/c.dll", QByteArray("new c"), TargetTimes()).failed, TargetStep::None);
    QVERIFY(recorder.revert(log));
    QVERIFY(sameState(stateOf(folder + "a.dll"), before));
    // The folder that came with b/c.dll must go too, not just the file.
    QVERIFY(!QFileInfo::exists(folder + "b"));
    LogText undoLog;
    // A reverted run leaves nothing that a later undo could take back a second time.
    QCOMPARE(undoLastRun(folder, undoLog), UndoResult::NothingToUndo);
}

QTEST_MAIN(TestUndoStoreWin)
#include "tst_undostore_win.moc"
