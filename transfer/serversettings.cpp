#include "transfer/serversettings.h"

#include "builtincabundle.h"
#include "transfer/transferlogging.h"

#include <QNetworkProxyFactory>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>

// Suites that compile this file on its own build without root keys unless they say otherwise.
#ifndef KV_DEFAULT_ROOT_KEYS
#define KV_DEFAULT_ROOT_KEYS ""
#endif
#ifndef KV_DEFAULT_ROOT_THRESHOLD
#define KV_DEFAULT_ROOT_THRESHOLD 1
#endif

namespace {
QString fromEnvironment(const char* name, const char* fallback)
{
    const QString value = qEnvironmentVariable(name);
    return value.isEmpty() ? QString::fromUtf8(fallback) : value;
}
}

QString updateServerHost()
{
    return fromEnvironment("KV_UPDATE_SERVER_HOST", KV_DEFAULT_UPDATE_SERVER_HOST);
}

QString helpSiteHost()
{
    return fromEnvironment("KV_HELP_SITE_HOST", KV_DEFAULT_HELP_SITE_HOST);
}

TrustedKeysSetting trustedKeysSetting()
{
    TrustedKeysSetting setting;
    setting.text = QString::fromUtf8(KV_DEFAULT_TRUSTED_KEYS).trimmed();
    setting.configured = !setting.text.isEmpty();
    // An elevated updater inherits the user's environment: any program of the user could make it
    // trust another key. Only a build for tests lets the environment add keys, and never remove one.
    const QString added = qEnvironmentVariable("KV_TRUSTED_KEYS");
    if (added.isEmpty())
        return setting;
#ifdef KV_TRUSTED_KEYS_FROM_ENVIRONMENT
    // A blank value names no key and still counts as a setting, so it refuses every release.
    setting.configured = true;
    setting.text = QString(setting.text + QLatin1Char(' ') + added.trimmed()).trimmed();
#else
    qCWarning(kvTransfer).noquote() << "KV_TRUSTED_KEYS is ignored: this build takes its release keys from its own configuration only";
#endif
    return setting;
}

RootKeysSetting rootKeysSetting()
{
    RootKeysSetting setting;
    setting.text = QString::fromUtf8(KV_DEFAULT_ROOT_KEYS).trimmed();
    setting.threshold = KV_DEFAULT_ROOT_THRESHOLD;
    setting.configured = !setting.text.isEmpty();
    const QString added = qEnvironmentVariable("KV_ROOT_KEYS");
    const QString threshold = qEnvironmentVariable("KV_ROOT_THRESHOLD");
    if (added.isEmpty() && threshold.isEmpty())
        return setting;
#ifdef KV_TRUSTED_KEYS_FROM_ENVIRONMENT
    // As KV_TRUSTED_KEYS: a build for tests only, and the environment never removes a key.
    if (!added.isEmpty()) {
        setting.configured = true;
        setting.text = QString(setting.text + QLatin1Char(' ') + added.trimmed()).trimmed();
    }
    bool ok = false;
    const int value = threshold.toInt(&ok);
    if (!threshold.isEmpty())
        setting.threshold = ok && value >= 1 ? value : 1;
#else
    qWarning().noquote() << "KV_ROOT_KEYS and KV_ROOT_THRESHOLD are ignored: this build takes its root keys from its own configuration only";
#endif
    return setting;
}

QString extraCaBundlePath()
{
    return qEnvironmentVariable("KV_EXTRA_CA_BUNDLE");
}

QList<QSslCertificate> builtInCaCertificates()
{
    return QSslCertificate::fromData(QByteArray(kvBuiltInCaBundle), QSsl::Pem);
}

bool installExtraCaCertificates(QString* errorText)
{
    QNetworkProxyFactory::setUseSystemConfiguration(true);
    QList<QSslCertificate> extra = builtInCaCertificates();
    bool usable = true;
    const QString path = extraCaBundlePath();
    if (!path.isEmpty()) {
        const QList<QSslCertificate> named = QSslCertificate::fromPath(path, QSsl::Pem);
        if (named.isEmpty()) {
            // The built-in certificates stay trusted all the same.
            const QString text = QStringLiteral("no certificate in %1").arg(path);
            qCWarning(kvTransfer).noquote() << text;
            if (errorText)
                *errorText = text;
            usable = false;
        }
        extra += named;
    }
    // Added to Qt's default CA list, whose system roots Qt looks up when a handshake needs one
    // (in the system's certificate folder, in the Windows store). A list set on a configuration
    // ends that lookup (QSslConfiguration::setCaCertificates and addCaCertificates alike), so it
    // would have to hold every system root, and loading them one by one took 60 ms before the
    // first request; adding to the default list keeps the lookup.
    const QList<QSslCertificate> known = QSslConfiguration::defaultConfiguration().caCertificates();
    QList<QSslCertificate> added;
    for (const QSslCertificate& certificate : qAsConst(extra)) {
        if (!known.contains(certificate) && !added.contains(certificate))
            added.append(certificate);
    }
    if (added.isEmpty())
        return usable;
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    QSslSocket::addDefaultCaCertificates(added);
    QT_WARNING_POP
    return usable;
}
