/*
 * Makes an Ed25519 key pair by running the openssl tool twice: the first run writes the private
 * key to a file, the second derives the public key from that file. A run that fails ends the work
 * with the tool's own message in *errorText.
 */
#include "releasekeys.h"

#include <QProcess>

namespace {
bool runOpenssl(const QStringList& arguments, QByteArray* output, QString* errorText)
{
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"), arguments);
    // waitForFinished() is also false when the tool could not be started, so a missing openssl is
    // reported like a failed one.
    if (!openssl.waitForFinished(60000) || openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0) {
        *errorText = QStringLiteral("openssl %1: %2").arg(arguments.join(QLatin1Char(' ')),
                                                          QString::fromLocal8Bit(openssl.readAllStandardError()));
        return false;
    }
    *output = openssl.readAllStandardOutput();
    return true;
}
}

bool makeReleaseKeyPair(const QString& path, ReleaseKeyPair* pair, QString* errorText)
{
    QByteArray output;
    if (!runOpenssl({"genpkey", "-algorithm", "ed25519", "-out", path}, &output, errorText))
        return false;
    // The DER form of the public key ends with the 32 raw key bytes.
    if (!runOpenssl({"pkey", "-in", path, "-pubout", "-outform", "DER"}, &output, errorText))
        return false;
    pair->privateKeyPath = path;
    pair->publicKey = output.right(32);
    return output.size() > 32;
}
