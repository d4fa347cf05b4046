// Times what a start-up with trusted keys adds per server attempt, apart from fetching the 134
// bytes: reading the configured keys, checking the statement against the pointer, year, clock and
// signature, and reading the installation's release record. Prints the median and the worst of
// the rounds and the first (cold) round in microseconds, for bench/signature/run.sh.
#include "flow/releaserecord.h"
#include "install/versionrecord.h"
#include "packages/cataloguemodel.h"
#include "packages/releasestatement.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTextStream>

#include <algorithm>
#include <cstdio>
#include <vector>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: kv_signaturebench PRIVATE_KEY.pem ROUNDS\n");
        return 2;
    }
    ReleaseSigningKey key;
    QString error;
    if (!key.load(QString::fromLocal8Bit(argv[1]), &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    const int rounds = std::max(1, atoi(argv[2]));
    const QByteArray hash = QByteArray(32, '\x5a');
    const QByteArray pointer = payloadFileName(QString::fromLatin1(hash.toHex())).toUtf8();
    ReleaseStatement statement;
    statement.contentHash = hash;
    statement.catalogueYear = 2027;
    statement.releaseNumber = 20270101000000ull;
    statement.expiresAt = QDateTime::currentSecsSinceEpoch() + 86400;
    QByteArray bytes;
    if (!key.sign(statement, &bytes, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    // Two trusted keys, as during a rotation; the signing key is the second one.
    const QString trustedText = QString::fromLatin1(QByteArray(32, '\x01').toBase64() + ' ' + key.publicKey().toBase64());
    QTemporaryDir installation;
    LogText log;
    writeReleaseRecord(installation.path() + '/', 2027, 20261201000000ull, log);

    std::vector<qint64> ns;
    ns.reserve(size_t(rounds));
    int valid = 0;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        const QList<QByteArray> keys = parseTrustedKeys(trustedText);
        StatementExpectation expected;
        expected.contentHash = cataloguePointerHash(pointer);
        expected.catalogueYear = 2027;
        expected.now = QDateTime::currentSecsSinceEpoch();
        StatementCheck reason = StatementCheck::Missing;
        ReleaseStatement decoded;
        const bool ok = verifyReleaseStatement(bytes, keys, expected, &reason, &decoded)
            && decoded.releaseNumber >= highestInstalledRelease(installation.path() + '/');
        ns.push_back(timer.nsecsElapsed());
        valid += ok ? 1 : 0;
    }
    const qint64 first = ns.front();   // what a start-up pays: one cold verification
    std::sort(ns.begin(), ns.end());
    QTextStream out(stdout);
    out << "rounds " << rounds << "\nvalid " << valid << "\nmedian_us " << double(ns[ns.size() / 2]) / 1000.0
        << "\nfirst_us " << double(first) / 1000.0 << "\nworst_us " << double(ns.back()) / 1000.0 << '\n';
    return valid == rounds ? 0 : 1;
}
