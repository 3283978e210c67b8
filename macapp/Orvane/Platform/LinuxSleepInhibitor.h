#pragma once
// The desktop's own inhibition, which its automatic suspend (GNOME's, KDE's,
// Xfce's) consults, where logind's idle lock alone is not: the XDG desktop
// portal's Inhibit with the suspend flag, else the older
// org.freedesktop.PowerManagement.Inhibit, both on the session bus. When
// neither answers, or one answers with an error, the next is asked, and the
// fallback (logind's idle lock) last. Each hold ends the way its service
// expects: the portal's Request is closed, PowerManagement gets its cookie
// back, the fallback releases its own.

#include "Foundation/SleepInhibitor.h"

#include <QDBusConnection>
#include <QObject>
#include <QVariantMap>

#include <map>
#include <mutex>

class QDBusMessage;

class LinuxSleepInhibitor final : public QObject, public SleepInhibitor {
    Q_OBJECT
public:
    LinuxSleepInhibitor(QDBusConnection sessionBus, std::shared_ptr<SleepInhibitor> fallback);

    std::optional<int> acquire(const QString &reason) override;
    void release(int id) override;

    // The process-wide system implementation: the desktop's services, with
    // logind's idle lock as the fallback.
    static std::shared_ptr<SleepInhibitor> system();

private Q_SLOTS:
    // The portal speaks on a hold's Request only when the desktop could not
    // take the inhibition after all; the hold then moves on to the next service.
    void portalResponded(uint response, const QVariantMap &results, const QDBusMessage &message);

private:
    enum class Service { none, portal, powerManagement, fallback };
    struct Hold {
        Service service = Service::none;
        QString reason;
        QString portalRequest; // the Request object's path
        bool portalPending = false; // asked, and the answer not yet taken in
        uint cookie = 0; // PowerManagement's
        int fallbackId = 0;
    };

    std::optional<QString> inhibitThroughPortal(const QString &reason, const QString &token,
                                                const QString &expectedRequest);
    std::optional<uint> inhibitThroughPowerManagement(const QString &reason);
    // A hold from the services after the portal, or one with no service.
    Hold holdAfterPortal(const QString &reason);
    void end(const Hold &hold);
    void watchPortalRequest(const QString &path, bool watch);
    void closePortalRequest(const QString &path);

    QDBusConnection m_bus;
    std::shared_ptr<SleepInhibitor> m_fallback;
    std::mutex m_lock;
    std::map<int, Hold> m_holds;
    int m_lastId = 0;
};
