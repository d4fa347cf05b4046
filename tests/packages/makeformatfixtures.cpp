// Writes the offline-archive test corpus: make_format_fixtures [folder], by default the committed
// tests/fixtures/formats/ of the source tree.
#include "formatfixtures.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTextStream>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // A relative folder argument counts from the current directory, and arguments after the first
    // are ignored.
    const QString folder = args.size() > 1 ? args.at(1) : QStringLiteral(KV_SOURCE_DIR "/tests/fixtures/formats");
    QTextStream err(stderr);
    if (!QDir().mkpath(folder)) {
        err << "cannot create " << folder << "\n";
        return 1;
    }
    for (const FormatFixture& fixture : formatFixtures()) {
        QFile file(QDir(folder).filePath(fixture.name));
        // Truncate cuts off what a longer earlier fixture would leave behind. A short write counts
        // as a failure, and the run ends there, with the fixtures before it already written.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
            || file.write(fixture.bytes) != fixture.bytes.size()) {
            err << fixture.name << ": " << file.errorString() << "\n";
            return 1;
        }
    }
    return 0;
}
