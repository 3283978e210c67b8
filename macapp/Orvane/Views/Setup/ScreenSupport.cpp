/*
 * Reaches the controller only through Qt property and method names, so the screen models need no
 * concrete controller class, and keeps the one process-wide clock slot behind clock() and
 * setClock().
 */
#include "Views/Setup/ScreenSupport.h"

#include "Views/Ready/ReadyScreenModel.h"
#include "Views/Setup/SetupScreenModel.h"

#include <QQmlEngine>

#include <mutex>

namespace ScreenSupport {

namespace {
std::shared_ptr<Clock> &clockSlot()
{
    static std::shared_ptr<Clock> slot;
    return slot;
}
} // namespace

std::shared_ptr<Clock> clock()
{
    std::shared_ptr<Clock> &slot = clockSlot();
    // An empty slot is filled here, so setClock(nullptr) brings the system clock back at the next
    // call.
    if (!slot)
        slot = Clock::system();
    return slot;
}

void setClock(std::shared_ptr<Clock> clock)
{
    clockSlot() = std::move(clock);
}

QVariant read(const QObject *controller, const char *name)
{
    return controller ? controller->property(name) : QVariant();
}

bool write(QObject *controller, const char *name, const QVariant &value)
{
    // setProperty also returns false for an undeclared name, although it then stores the value as
    // a dynamic property.
    return controller && controller->setProperty(name, value);
}

void call(QObject *controller, const char *method)
{
    if (controller && !QMetaObject::invokeMethod(controller, method))
        qWarning("Screens: the controller has no operation %s", method);
}

void registerTypes()
{
    static std::once_flag once;
    std::call_once(once, [] {
        qmlRegisterType<SetupScreenModel>("Orvane.Screens", 1, 0, "SetupScreenModel");
        qmlRegisterType<ReadyScreenModel>("Orvane.Screens", 1, 0, "ReadyScreenModel");
    });
}

} // namespace ScreenSupport
