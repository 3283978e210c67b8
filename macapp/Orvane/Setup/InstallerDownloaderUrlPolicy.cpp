// Which addresses a download may reach: HTTPS only, and only hosts inside
// the allowed domains, for the endpoint, every redirect and the address that
// resume data names.

#include "Setup/InstallerDownloader.h"

#include <QSettings>

#include <algorithm>

namespace {

const QString kAllowedDomainsSetting = QStringLiteral("Orvane.downloadAllowedDomains");

// The maker's web domain and the two content-delivery domains its files are
// served from. Like the endpoint's host they are settings; the defaults never
// resolve, so nothing is fetched until the real ones are configured.
const QStringList kDefaultAllowedDomains = {
    QStringLiteral("haltech.invalid"),
    QStringLiteral("haltech-cdn.invalid"),
    QStringLiteral("haltech-files.invalid"),
};

} // namespace

DownloadOptions DownloadOptions::standard()
{
    DownloadOptions options;
    const QSettings settings;
    const QStringList configured = settings.value(kAllowedDomainsSetting).toStringList();
    options.allowedDomains = configured.isEmpty() ? kDefaultAllowedDomains : configured;
    for (QString &domain : options.allowedDomains)
        domain = domain.trimmed().toLower();
    return options;
}

bool InstallerDownloader::isAllowedDownloadURL(const QUrl &url, const QStringList &allowedDomains)
{
    if (!url.isValid() || url.scheme().toLower() != QStringLiteral("https"))
        return false;
    const QString host = url.host().toLower();
    if (host.isEmpty())
        return false;
    return std::any_of(allowedDomains.begin(), allowedDomains.end(), [&](const QString &domain) {
        const QString d = domain.toLower();
        return !d.isEmpty() && (host == d || host.endsWith(QLatin1Char('.') + d));
    });
}

bool InstallerDownloader::isAllowedDownloadURL(const QUrl &url)
{
    return isAllowedDownloadURL(url, DownloadOptions::standard().allowedDomains);
}
