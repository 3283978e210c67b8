// Which addresses a download may reach: HTTPS only, and only hosts inside
// the allowed domains, for the endpoint, every redirect and the address that
// resume data names.

#include "Setup/InstallerDownloader.h"

#include "Foundation/EngineConfig.h"

#include <algorithm>

DownloadOptions DownloadOptions::forConfig(const EngineConfig &config)
{
    DownloadOptions options;
    options.allowedDomains = config.downloadAllowedDomains();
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
