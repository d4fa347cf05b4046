#pragma once
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <functional>

// Depth-first walk of a release folder: every entry below it, hidden and system entries included,
// in the file system's own listing order, a folder before its content. Symbolic links are
// followed unless the visitor skips them; a link back to one of its own ancestors is reported as
// an entry but not entered, so a link loop ends the descent instead of the build. A folder that
// cannot be listed ends the walk: its files would otherwise be missing without a word. A start
// folder that does not exist holds nothing.
class CBuilderWalk
{
public:
    enum class Next { Go, DoNotEnter, Stop };
    // Gets the full path (folder + relative path, "/" between parts) and the entry's info; says
    // whether the walk goes on, into the entry when it is a folder.
    using Visitor = std::function<Next(const QString& path, const QFileInfo& info)>;

    // A folder the walk enters. A Windows shortcut (.lnk) is a file, whatever Qt 5 says of its
    // target.
    static bool isFolder(const QFileInfo& info) { return info.isDir() && !info.isShortcut(); }

    // Why the walk ended early when a folder could not be listed; empty when the visitor stopped it.
    struct Failure {
        QString folder;   // as walked, without the trailing "/"
        QString error;    // the system's text
    };

    // folder must end with "/". false when the visitor stopped the walk or a folder could not be
    // listed (then failure says which).
    static bool walk(const QString& folder, const Visitor& visit, Failure* failure);

private:
    static bool walkFolder(const QString& folder, QStringList& ancestors, const Visitor& visit, Failure* failure);
};
