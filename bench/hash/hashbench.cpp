// Hashes every file below a folder with sha256HexOfFile and prints "hash  path" lines in the
// format of sha256sum, sorted by path, so the script can compare results and time the run.
#include "core/sha256.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QTextStream>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTextStream err(stderr);
    if (app.arguments().size() != 2) {
        err << "usage: kv_hashbench FOLDER\n";
        return 2;
    }
    QStringList files;
    QDirIterator it(app.arguments().at(1), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    files.sort();

    QTextStream out(stdout);
    for (const QString& file : files) {
        QString hex;
        QString error;
        if (!sha256HexOfFile(file, &hex, &error)) {
            err << file << ": " << error << "\n";
            return 1;
        }
        out << hex << "  " << file << "\n";
    }
    return 0;
}
