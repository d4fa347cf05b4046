#include "serversettings.h"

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
        if (errorText)
            *errorText = QStringLiteral("no certificate in %1").arg(path);
        return false;
    }
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    QList<QSslCertificate> certificates = configuration.caCertificates();
    certificates += extra;
    configuration.setCaCertificates(certificates);
    QSslConfiguration::setDefaultConfiguration(configuration);
    return true;
}
