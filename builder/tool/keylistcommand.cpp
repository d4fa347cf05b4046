/*
 * Checks the arguments, reads and parses the list text, loads the root keys, creates the target
 * folder, then hands the list and the keys to signKeyListFile. A step runs only when the one
 * before it succeeded, so a bad list or key is refused before the target folder is created. Faulty
 * arguments, list or keys give 2; failures from creating the folder onwards give 1.
 */
#include "builder/tool/keylistcommand.h"

#include "core/regularfile.h"
#include "builder/keylistsigning.h"

#include <QDir>
#include <memory>
#include <vector>

int signKeyListCommand(const KeyListCommand& command, void (*printLine)(const QString&))
{
    if (command.rootKeys.isEmpty() || command.targetFolder.isEmpty()) {
        printLine(QStringLiteral("--sign-key-list needs at least one --root-key and a --target folder"));
        return 2;
    }
    QByteArray text;
    QString error;
    if (readRegularFile(command.listText, 1024 * 1024, &text, &error) != RegularFileStatus::Opened) {
        printLine(QStringLiteral("cannot read the key list %1: %2").arg(command.listText, error));
        return 2;
    }
    KeyList list;
    if (!parseKeyListText(text, &list, &error)) {
        printLine(command.listText + QStringLiteral(", ") + error);
        return 2;
    }
    // The keys are allocated one by one because roots keeps plain pointers to them, which must
    // stay valid while this vector grows.
    std::vector<std::unique_ptr<ReleaseSigningKey>> keys;
    QList<const ReleaseSigningKey*> roots;
    for (const QString& path : command.rootKeys) {
        keys.push_back(std::make_unique<ReleaseSigningKey>());
        if (!keys.back()->load(path, &error)) {
            printLine(error);
            return 2;
        }
        roots.append(keys.back().get());
    }
    if (!QDir().mkpath(command.targetFolder)) {
        printLine(QStringLiteral("cannot create %1").arg(command.targetFolder));
        return 1;
    }
    QStringList summary;
    if (!signKeyListFile(list, roots, QDir(command.targetFolder).filePath(keyListFileName()), &summary, &error)) {
        printLine(error);
        return 1;
    }
    for (const QString& line : qAsConst(summary))
        printLine(line);
    return 0;
}
