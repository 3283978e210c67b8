#pragma once
// What the screen models share: the clock their timelines read, typed reads
// of the controller's properties by name (whatever the controller's class),
// and the registration of the screens' C++ types with QML.

#include "Foundation/Clock.h"

#include <QObject>
#include <QVariant>

#include <memory>
#include <optional>

namespace ScreenSupport {

// The screens' clock: the system's unless a test set its own.
std::shared_ptr<Clock> clock();
void setClock(std::shared_ptr<Clock> clock);

// The value when the variant holds a T, else none.
template <typename T>
std::optional<T> typed(const QVariant &value)
{
    // Copied from the variant's own storage: T need not be default-constructible.
    if (value.metaType() == QMetaType::fromType<T>())
        return *static_cast<const T *>(value.constData());
    return std::nullopt;
}

// An optional property: a std::optional<T> or a plain T; anything else,
// null or invalid is absent.
template <typename T>
std::optional<T> optional(const QVariant &value)
{
    if (value.metaType() == QMetaType::fromType<std::optional<T>>())
        return value.value<std::optional<T>>();
    if (value.isNull())
        return std::nullopt;
    return typed<T>(value);
}

// The value for QML: an invalid variant (null there) when absent.
template <typename T>
QVariant orNull(const std::optional<T> &value)
{
    return value ? QVariant::fromValue(*value) : QVariant();
}

// The controller's property `name` (invalid when it has none or is gone).
QVariant read(const QObject *controller, const char *name);
// Writes the controller's property `name`; false when it has none.
bool write(QObject *controller, const char *name, const QVariant &value);
// Calls the controller's invokable `method` without arguments.
void call(QObject *controller, const char *method);

// Registers SetupScreenModel and ReadyScreenModel in "Orvane.Screens";
// once per process.
void registerTypes();

} // namespace ScreenSupport
