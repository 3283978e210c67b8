/*
 * Runs the real application window against a fake controller and lets tests look up, read, click
 * and photograph what is on it. Lookups walk the live item tree and leave out hidden branches, so
 * a null result means "not showing" as well as "not there". The clock and the controller's screen
 * are set before the app starts, and the app is destroyed before the clock is withdrawn. Clicks
 * and screenshots run the event loop to let the window catch up; after changing the controller
 * directly, a test calls settle itself.
 */
#include "ScreenFixture.h"

#include "Views/Setup/ScreenSupport.h"
#include "support/OffscreenPixels.h"

#include <QAccessible>
#include <QTest>

namespace {

// Follows both visual children and object children, since an item may hang on either. The seen set
// keeps an item reachable both ways from being listed twice.
void collect(QObject *from, const QString &name, QList<QQuickItem *> &found, QSet<QObject *> &seen)
{
    if (!from || seen.contains(from))
        return;
    seen.insert(from);
    auto *item = qobject_cast<QQuickItem *>(from);
    // Ends the whole branch, so nothing below a hidden item is found.
    if (item && !item->isVisible())
        return;
    if (item && from->objectName() == name)
        found.append(item);
    if (item)
        for (QQuickItem *child : item->childItems())
            collect(child, name, found, seen);
    for (QObject *child : from->children())
        collect(child, name, found, seen);
}

} // namespace

QList<SetupStepProgress> stepsWith(std::initializer_list<std::pair<SetupStepID, SetupStepStatus>> changes)
{
    QList<SetupStepProgress> steps;
    for (SetupStepID id : SetupStepIDs::allCases)
        steps.append({id, SetupStepStatus::pending()});
    // Raw values serve as positions counted from 1: the step with raw value 3 is changed at index
    // 2. This needs allCases to list the steps in raw value order without gaps.
    for (const auto &[id, status] : changes)
        steps[SetupStepIDs::rawValue(id) - 1].status = status;
    return steps;
}

ScreenFixture::ScreenFixture(const QString &screen)
{
    ScreenSupport::setClock(clock);
    controller.setScreen(screen);
    OrvaneApp::Options options;
    options.resources = UiKitResources::inEngineFolder(testsupport::launcherVariable("ORVANE_TEST_ENGINE_DIR"));
    options.instanceFolder = instanceDir.path() + QStringLiteral("/orvane");
    // Quitting and opening links are replaced by empty functions, so a test neither ends its event
    // loop nor leaves the app.
    options.endEventLoop = [] {};
    options.openExternal = [](const QUrl &) {};
    app = std::make_unique<OrvaneApp>(controller.link(), nullptr, options);
    EXPECT_TRUE(app->start());
    // The window keeps the size it opens at: 540 x 680 below the menu bar.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window()));
    settle();
}

ScreenFixture::~ScreenFixture()
{
    // The app goes first, while the clock and controller it uses still exist.
    app.reset();
    ScreenSupport::setClock(nullptr);
}

QQuickWindow *ScreenFixture::window() const
{
    return app->window(QStringLiteral("main"));
}

QList<QQuickItem *> ScreenFixture::items(const QString &name) const
{
    QList<QQuickItem *> found;
    QSet<QObject *> seen;
    collect(window()->contentItem(), name, found, seen);
    return found;
}

QQuickItem *ScreenFixture::item(const QString &name) const
{
    const QList<QQuickItem *> found = items(name);
    return found.isEmpty() ? nullptr : found.first();
}

bool ScreenFixture::showsText(const QString &text) const
{
    QList<QQuickItem *> pending{window()->contentItem()};
    while (!pending.isEmpty()) {
        QQuickItem *item = pending.takeFirst();
        if (!item->isVisible())
            continue;
        // Matches the complete text exactly, and follows visual children alone.
        if (item->property("text").toString() == text)
            return true;
        pending.append(item->childItems());
    }
    return false;
}

QString ScreenFixture::textOf(const QString &name) const
{
    QQuickItem *found = item(name);
    return found ? found->property("text").toString() : QString();
}

QString ScreenFixture::accessibleName(QObject *object)
{
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(object);
    return face ? face->text(QAccessible::Name) : QString();
}

QString ScreenFixture::accessibleValue(QObject *object)
{
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(object);
    return face ? face->text(QAccessible::Description) : QString();
}

void ScreenFixture::click(const QString &name)
{
    QQuickItem *target = item(name);
    // A failure here leaves this function but not the test that called it.
    ASSERT_NE(target, nullptr) << name.toStdString();
    // Must come before the mapping, because scrolling moves the point to click.
    testsupport::scrollIntoView(target);
    const QPointF p = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, p.toPoint());
    settle(30);
}

void ScreenFixture::settle(int ms) const
{
    testsupport::turnEventLoop(ms);
}

QImage ScreenFixture::grab(const QString &artefactName) const
{
    settle();
    const QImage shot = testsupport::grabArtefact(*window(), QStringLiteral("Screens"), artefactName);
    // The same state in the increased-contrast look, kept beside it.
    ContrastProvider &contrast = app->contrast();
    const bool wasIncreased = contrast.increasedContrast();
    contrast.setIncreasedContrast(!wasIncreased);
    settle();
    testsupport::grabArtefact(*window(), QStringLiteral("Screens"),
                              artefactName + (wasIncreased ? QStringLiteral("-normal-contrast")
                                                           : QStringLiteral("-increased-contrast")));
    // Restored so that taking a screenshot does not change the look for later steps. The returned
    // image is the first one, in the look the test had.
    contrast.setIncreasedContrast(wasIncreased);
    settle();
    return shot;
}
