#pragma once
// The real main window offscreen around a fake controller, on a clock the
// test moves: find items by object name, read what accessibility reads,
// click, and keep screenshots under <build>/test-artefacts/Screens/.

#include "Foundation/Clock.h"
#include "Views/Shell/OrvaneApp.h"
#include "support/FakeAppController.h"
#include "support/TempDir.h"

#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>

#include <memory>

// The nine setup steps, pending but for the `changes` given.
QList<SetupStepProgress> stepsWith(std::initializer_list<std::pair<SetupStepID, SetupStepStatus>> changes);

class ScreenFixture {
public:
    explicit ScreenFixture(const QString &screen);
    ~ScreenFixture();

    QQuickWindow *window() const;
    // The visible item named `name` (popups included); null when none.
    QQuickItem *item(const QString &name) const;
    // Every visible item named `name`, in tree order.
    QList<QQuickItem *> items(const QString &name) const;
    bool shows(const QString &name) const { return item(name) != nullptr; }
    // Some visible item (popups included) shows exactly `text`.
    bool showsText(const QString &text) const;
    QString textOf(const QString &name) const;
    static QString accessibleName(QObject *object);
    static QString accessibleValue(QObject *object);
    void click(const QString &name);
    void settle(int ms = 60) const;
    // Keeps the window as <artefactName>.png and, in the other contrast look,
    // as <artefactName>-increased-contrast.png; returns the first.
    QImage grab(const QString &artefactName) const;

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    TempDir instanceDir;
    FakeAppController controller;
    std::unique_ptr<OrvaneApp> app;
};
