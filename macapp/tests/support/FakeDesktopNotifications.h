/*
 * Each override stores its arguments or bumps a counter, then appends a short tag to the shared
 * calls list, so order across different methods can be checked there while the details sit in the
 * typed fields.
 */
#pragma once
// DesktopNotifications for tests: records every call in order.

#include "Foundation/DesktopNotifications.h"

#include <QStringList>

#include <vector>

class FakeDesktopNotifications final : public DesktopNotifications {
public:
    struct Posted {
        QString identifier;
        QString title;
        QString body;
        bool operator==(const Posted &) const = default;
    };

    void requestPermission() override { ++permissionRequests; calls << QStringLiteral("permission"); }
    void setLauncherProgress(std::optional<double> fraction) override
    {
        // An empty fraction is kept as its own entry, so 0.5 followed by nullopt leaves two
        // entries.
        progress.push_back(fraction);
        calls << QStringLiteral("progress");
    }
    void requestAttention() override { ++attentionRequests; calls << QStringLiteral("attention"); }
    void post(const QString &identifier, const QString &title, const QString &body) override
    {
        posted.push_back({identifier, title, body});
        calls << QStringLiteral("post");
    }

    int permissionRequests = 0;
    int attentionRequests = 0;
    std::vector<std::optional<double>> progress;
    std::vector<Posted> posted;
    QStringList calls;
};
