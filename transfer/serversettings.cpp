#include "transfer/serversettings.h"

#include <QDebug>
#include <QNetworkProxyFactory>
#include <QSslCertificate>
#include <QSslConfiguration>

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

QString trustedKeysText()
{
    return fromEnvironment("KV_TRUSTED_KEYS", KV_DEFAULT_TRUSTED_KEYS).trimmed();
}

QString extraCaBundlePath()
{
    return qEnvironmentVariable("KV_EXTRA_CA_BUNDLE");
}

bool installExtraCaCertificates(QString* errorText)
{
    QNetworkProxyFactory::setUseSystemConfiguration(true);
    const QString path = extraCaBundlePath();
    if (path.isEmpty())
        return true;
    const QList<QSslCertificate> extra = QSslCertificate::fromPath(path, QSsl::Pem);
    if (extra.isEmpty()) {
        const QString text = QStringLiteral("no certificate in %1").arg(path);
        qWarning().noquote() << text;
        if (errorText)
            *errorText = text;
        return false;
    }
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // An empty list means the system roots are loaded on demand; setting a list ends that,
    // so the system roots are taken in explicitly to stay trusted.
    QList<QSslCertificate> certificates = configuration.caCertificates();
    if (certificates.isEmpty())
        certificates = QSslConfiguration::systemCaCertificates();
    certificates += extra;
    configuration.setCaCertificates(certificates);
    QSslConfiguration::setDefaultConfiguration(configuration);
    return true;
}
