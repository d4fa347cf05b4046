#pragma once
#include <QFileInfo>
#include <QString>

// Why the builder refuses an entry of a source folder: the three parts of its failure line,
// "<text> <path>: <detail>". The path and the detail are escaped (printableLogText): a name may
// hold any character.
struct SourceProblem {
    // A refused link is not entered: what lies behind it is no part of the release.
    enum class Kind { None, Name, Link };
    Kind kind = Kind::None;
    QString text;
    QString path;
    QString detail;

    bool isEmpty() const { return kind == Kind::None; }
};

// What the builder does not publish from a source folder, checked for every entry the walk sees:
// - a name the updater or Windows cannot hold (sourceNameProblem);
// - a link whose target lies outside the folder, or that leads nowhere: whatever it points to
//   (a signing key, another project's tree) would be installed on every customer's PC. Links
//   within the folder are followed. On Windows only symbolic links and junctions are links; a
//   shortcut (.lnk) is an ordinary file there, published with its own bytes.
class CSourceFolderCheck
{
public:
    explicit CSourceFolderCheck(const QString& sourceFolder);

    // path as walked (the folder + the entry's relative path), info its QFileInfo.
    SourceProblem problem(const QString& path, const QFileInfo& info) const;

private:
    bool isInside(const QString& canonicalPath) const;

    QString root;   // the folder's canonical path
};

// Why an entry of this name (one path segment) cannot be published, as the detail of the failure
// line; empty when it can. Refused: the updater's temporary suffix, control characters,
// \ : * ? " < > |, a trailing dot or space (Windows drops them), and the Windows device names
// CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9 (also with ¹ ² ³, CONIN$ and CONOUT$), with or
// without an extension ("NUL.txt" is the device as well).
QString sourceNameProblem(const QString& name);
