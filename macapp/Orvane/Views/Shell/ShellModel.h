#pragma once
// The main window's and the menus' view of the controllers. It reads the
// application controller by its property names (whatever the object's class),
// follows every NOTIFY signal, and hands QML what QML cannot read itself
// (optional values, the banner) together with the shell's rules.

#include "Views/Shell/ShellRules.h"

#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QVariantMap>

class UpdateController;

class ShellModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject *controller READ controller CONSTANT)
    Q_PROPERTY(QObject *updateController READ updateControllerObject CONSTANT)
    Q_PROPERTY(int revision READ revision NOTIFY changed)
    Q_PROPERTY(QString screen READ screen NOTIFY changed)
    Q_PROPERTY(QUrl screenSource READ screenSource NOTIFY changed)
    Q_PROPERTY(bool bannerVisible READ bannerVisible NOTIFY changed)
    Q_PROPERTY(QString bannerMessage READ bannerMessage NOTIFY changed)
    Q_PROPERTY(QVariantMap bannerStyle READ bannerStyleMap NOTIFY changed)
    Q_PROPERTY(bool updateBarVisible READ updateBarVisible NOTIFY changed)
    Q_PROPERTY(QString updateBarText READ updateBarText NOTIFY changed)
    Q_PROPERTY(QString mapsBackupMessage READ mapsBackupMessageText NOTIFY changed)
    Q_PROPERTY(QVariantMap resetSheet READ resetSheetMap NOTIFY changed)

public:
    ShellModel(QObject *controller, UpdateController *updateController, QObject *parent = nullptr);

    QObject *controller() const { return m_controller; }
    QObject *updateControllerObject() const;
    int revision() const { return m_revision; }

    ShellControllerState state() const;
    QString screen() const;
    // The QML file of the screen shown ("setup" or "ready").
    QUrl screenSource() const { return screenSource(screen()); }
    static QUrl screenSource(const QString &screen);
    std::optional<QVariantMap> banner() const;
    bool bannerVisible() const { return banner().has_value(); }
    QString bannerMessage() const;
    QString bannerKind() const;
    QVariantMap bannerStyleMap() const;
    bool updateBarVisible() const;
    QString updateBarText() const;
    std::optional<QString> mapsBackupMessage() const;
    QString mapsBackupMessageText() const { return mapsBackupMessage().value_or(QString()); }
    QVariantMap resetSheetMap() const;

    // {id, title, actionText, shortcut, shortcutText, visible, enabled}; QML
    // passes `revision` so that its binding follows the controllers.
    Q_INVOKABLE QVariantMap menuItem(const QString &id, int revision) const;

    // A property of the controller by name (invalid when it has none).
    QVariant controllerValue(const char *name) const;
    bool controllerFlag(const char *name) const { return controllerValue(name).toBool(); }
    // An optional text of the controller: QString, QUrl, their std::optional
    // forms or anything convertible to QString; invalid or null is absent.
    static std::optional<QString> optionalText(const QVariant &value);

Q_SIGNALS:
    void changed();

private Q_SLOTS:
    void bump();

private:
    void followNotifySignals(QObject *source);

    QPointer<QObject> m_controller;
    QPointer<UpdateController> m_updateController;
    int m_revision = 0;
};
