#include <QtTest>

// Every relative link of the project's Markdown files (the README, docs/, examples/, ...) leads to a
// file of the repository, and its #anchor to a heading of that file as GitHub names it. Sections
// move between the documents; a link left pointing at the old place fails here, not at a reader.

namespace {

struct Link {
    QString file;   // the Markdown file, relative to the source folder
    int line = 0;
    QString target; // as written: path, path#anchor or #anchor
};

// The text with fenced code blocks and inline code spans blanked (line breaks kept), so that
// neither a link nor a heading is seen inside code.
QString prose(const QString& text)
{
    QStringList lines = text.split(QLatin1Char('\n'));
    static const QRegularExpression fence(QStringLiteral("^ {0,3}(```|~~~)"));
    static const QRegularExpression codeSpan(QStringLiteral("(`+)(.+?)\\1"));
    bool inFence = false;
    for (QString& line : lines) {
        const bool isFence = fence.match(line).hasMatch();
        if (inFence || isFence) {
            if (isFence)
                inFence = !inFence;
            line.fill(QLatin1Char(' '));
            continue;
        }
        QRegularExpressionMatchIterator spans = codeSpan.globalMatch(line);
        QString blanked = line;
        while (spans.hasNext()) {
            const QRegularExpressionMatch span = spans.next();
            blanked.replace(span.capturedStart(), span.capturedLength(),
                            QString(span.capturedLength(), QLatin1Char('_')));
        }
        line = blanked;
    }
    return lines.join(QLatin1Char('\n'));
}

// GitHub's anchor of a heading: lower case, spaces to '-', every character other than a letter, a
// digit, '_' or '-' dropped.
QString anchorOf(const QString& heading)
{
    QString anchor;
    for (const QChar c : heading.toLower()) {
        if (c.isLetterOrNumber() || c.isMark() || c == QLatin1Char('_') || c == QLatin1Char('-'))
            anchor += c;
        else if (c == QLatin1Char(' '))
            anchor += QLatin1Char('-');
    }
    return anchor;
}

// The anchors of a Markdown text's headings; a repeated one gets "-1", "-2", ... as on GitHub.
QSet<QString> anchorsOf(const QString& text)
{
    QSet<QString> anchors;
    QHash<QString, int> seen;
    // Code spans stay in the heading text: their backticks are dropped, their content counts.
    const QStringList original = text.split(QLatin1Char('\n'));
    const QStringList lines = prose(text).split(QLatin1Char('\n'));
    static const QRegularExpression heading(QStringLiteral("^ {0,3}#{1,6}[ \\t]+(.*?)[ \\t]*#*[ \\t]*$"));
    for (int i = 0; i < lines.size(); ++i) {
        if (!heading.match(lines[i]).hasMatch())
            continue;
        const QString anchor = anchorOf(heading.match(original[i]).captured(1));
        const int count = seen.value(anchor, 0);
        seen.insert(anchor, count + 1);
        anchors.insert(count == 0 ? anchor : anchor + QLatin1Char('-') + QString::number(count));
    }
    return anchors;
}

// The links and images of a Markdown text that name no scheme (no "https:", "mailto:", ...).
QVector<Link> relativeLinksOf(const QString& file, const QString& text)
{
    QVector<Link> links;
    const QString visible = prose(text);
    static const QRegularExpression link(QStringLiteral("\\[[^\\]]*\\]\\(<?([^)\\s>]+)>?(?:\\s+\"[^\"]*\")?\\)"));
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*:"));
    QRegularExpressionMatchIterator matches = link.globalMatch(visible);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        const QString target = match.captured(1);
        if (scheme.match(target).hasMatch())
            continue;
        links.append(Link{file, int(visible.left(match.capturedStart()).count(QLatin1Char('\n'))) + 1, target});
    }
    return links;
}

QString readText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Why the link does not resolve below root, or an empty text when it does.
QString problemOf(const QString& root, const Link& link)
{
    const int hash = link.target.indexOf(QLatin1Char('#'));
    const QString path = QUrl::fromPercentEncoding(link.target.left(hash < 0 ? link.target.size() : hash).toUtf8());
    const QString anchor = hash < 0 ? QString() : link.target.mid(hash + 1);
    const QString from = QFileInfo(QDir(root).filePath(link.file)).absolutePath();
    const QString resolved = path.isEmpty() ? QDir(root).filePath(link.file) : QDir::cleanPath(from + QLatin1Char('/') + path);
    const QString cleanRoot = QDir::cleanPath(QDir(root).absolutePath());
    if (!resolved.startsWith(cleanRoot + QLatin1Char('/')))
        return QStringLiteral("leads outside the repository: %1").arg(resolved);
    if (!QFileInfo::exists(resolved))
        return QStringLiteral("no such file: %1").arg(QDir(cleanRoot).relativeFilePath(resolved));
    if (anchor.isEmpty())
        return QString();
    if (!resolved.endsWith(QLatin1String(".md")))
        return QStringLiteral("an anchor into a file that is not Markdown: %1").arg(resolved);
    if (!anchorsOf(readText(resolved)).contains(anchor))
        return QStringLiteral("no heading with the anchor #%1 in %2").arg(anchor, QDir(cleanRoot).relativeFilePath(resolved));
    return QString();
}

// The project's Markdown files, relative to root: everything but hidden folders and build folders.
QStringList markdownFiles(const QString& root)
{
    QStringList files;
    QDirIterator it(root, {QStringLiteral("*.md")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString relative = QDir(root).relativeFilePath(it.next());
        const QString top = relative.section(QLatin1Char('/'), 0, 0);
        if (relative.contains(QLatin1Char('/')) && (top.startsWith(QLatin1Char('.')) || top.startsWith(QLatin1String("build"))))
            continue;
        files.append(relative);
    }
    files.sort();
    return files;
}

QVector<Link> projectLinks()
{
    QVector<Link> links;
    for (const QString& file : markdownFiles(QStringLiteral(KV_SOURCE_DIR)))
        links += relativeLinksOf(file, readText(QStringLiteral(KV_SOURCE_DIR "/") + file));
    return links;
}

} // namespace

class TestDocLinks : public QObject
{
    Q_OBJECT

private slots:
    void checker_data();
    void checker();
    void projectLinks_data();
    void projectLinks();
    void everyDocumentIsLinked();
};

// The checker itself, on a small tree: what it must take and what it must refuse.
void TestDocLinks::checker_data()
{
    QTest::addColumn<QString>("text");      // of guide/a.md
    QTest::addColumn<QStringList>("found"); // the links it finds there, with their problems ("" for none)
    const QString headings = QStringLiteral("# Guide\n\n## Exit codes\n\n## Key list (`keys_v2.bin`, `<archive>.keys`)\n\n"
                                            "## Exit codes\n\n```sh\n# not a heading\n```\n\n");
    QTest::newRow("a file beside it") << headings + "See [b](b.md)." << QStringList{"b.md="};
    QTest::newRow("a file one folder up") << headings + "![s](../shot.png)" << QStringList{"../shot.png="};
    QTest::newRow("a missing file") << headings + "See [gone](gone.md)." << QStringList{"gone.md=no such file: guide/gone.md"};
    QTest::newRow("outside the repository") << headings + "[x](../../etc.md)" << QStringList{"../../etc.md=leads outside"};
    QTest::newRow("an anchor of its own")
        << headings + "[e](#exit-codes), [k](#key-list-keys_v2bin-archivekeys), [again](#exit-codes-1)"
        << QStringList{"#exit-codes=", "#key-list-keys_v2bin-archivekeys=", "#exit-codes-1="};
    QTest::newRow("a missing anchor") << headings + "[n](#not-a-heading)"
                                      << QStringList{"#not-a-heading=no heading with the anchor #not-a-heading in guide/a.md"};
    QTest::newRow("an anchor of another file") << headings + "[s](b.md#second), [w](b.md#wrong)"
                                               << QStringList{"b.md#second=", "b.md#wrong=no heading"};
    QTest::newRow("across two lines") << headings + "see [the\nlist](b.md#gone)" << QStringList{"b.md#gone=no heading"};
    QTest::newRow("web links and code are not checked")
        << headings + "[w](https://example.com/x.md), `[c](code.md)`\n\n```\n[f](fenced.md)\n```\n"
        << QStringList{};
}

void TestDocLinks::checker()
{
    QFETCH(QString, text);
    QFETCH(QStringList, found);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    QVERIFY(QDir(root.path()).mkpath(QStringLiteral("repo/guide")));
    const QString repo = root.filePath(QStringLiteral("repo"));
    const auto write = [&](const QString& name, const QByteArray& content) {
        QFile file(repo + QLatin1Char('/') + name);
        return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
    };
    QVERIFY(write(QStringLiteral("guide/a.md"), text.toUtf8()));
    QVERIFY(write(QStringLiteral("guide/b.md"), "# B\n\n## Second\n"));
    QVERIFY(write(QStringLiteral("shot.png"), "png"));
    QVERIFY(write(QStringLiteral("etc.md"), "# outside guide, but inside the repository\n"));
    QVERIFY(write(QStringLiteral("../etc.md"), "# outside the repository\n"));

    const QVector<Link> links = relativeLinksOf(QStringLiteral("guide/a.md"), text);
    QStringList results;
    for (const Link& link : links)
        results.append(link.target + QLatin1Char('=') + problemOf(repo, link));
    QCOMPARE(results.size(), found.size());
    for (int i = 0; i < found.size(); ++i)
        QVERIFY2(results[i].startsWith(found[i]), qPrintable(results[i] + QLatin1String(" (expected ") + found[i] + ')'));
}

void TestDocLinks::projectLinks_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("line");
    QTest::addColumn<QString>("target");
    for (const Link& link : ::projectLinks())
        QTest::newRow(qPrintable(QStringLiteral("%1:%2 %3").arg(link.file).arg(link.line).arg(link.target)))
            << link.file << link.line << link.target;
}

void TestDocLinks::projectLinks()
{
    QFETCH(QString, file);
    QFETCH(int, line);
    QFETCH(QString, target);
    const QString problem = problemOf(QStringLiteral(KV_SOURCE_DIR), Link{file, line, target});
    QVERIFY2(problem.isEmpty(), qPrintable(QStringLiteral("%1:%2: %3: %4").arg(file).arg(line).arg(target, problem)));
}

// Each document in docs/ is reached by a link from another file, and the README links the guides.
void TestDocLinks::everyDocumentIsLinked()
{
    const QVector<Link> links = ::projectLinks();
    QSet<QString> linked;
    for (const Link& link : links) {
        const QString path = link.target.section(QLatin1Char('#'), 0, 0);
        if (path.isEmpty())
            continue;
        const QString from = QFileInfo(link.file).path();
        linked.insert(QDir::cleanPath(from + QLatin1Char('/') + path));
    }
    const QStringList documents = QDir(QStringLiteral(KV_SOURCE_DIR "/docs")).entryList({QStringLiteral("*.md")}, QDir::Files);
    QVERIFY(documents.size() >= 5);
    for (const QString& document : documents)
        QVERIFY2(linked.contains(QStringLiteral("docs/") + document), qPrintable(QStringLiteral("docs/%1 is linked from nowhere").arg(document)));
    QSet<QString> fromReadme;
    for (const Link& link : links)
        if (link.file == QLatin1String("README.md"))
            fromReadme.insert(link.target.section(QLatin1Char('#'), 0, 0));
    for (const char* guide : {"docs/vendors.md", "docs/administrators.md", "docs/cli.md", "docs/development.md"})
        QVERIFY2(fromReadme.contains(QLatin1String(guide)), guide);
}

QTEST_GUILESS_MAIN(TestDocLinks)
#include "tst_doclinks.moc"
