#pragma once
// What the shell needs of the application controller beyond the properties
// and invokables its views bind to by name: the calls that take callbacks,
// return a task or take a banner kind. The program's factory fills it for the
// real controller, the tests for their fake.

#include <QCoro/QCoroTask>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <optional>

class EngineConfig;

struct ShellControllerLink {
    // The object the views bind to; it outlives the shell.
    QObject *object = nullptr;
    std::function<void()> onAppear;
    std::function<void()> shutdownForTermination;
    // The graceful close of the controller's own NSP or the known orphan,
    // waiting 20 seconds; true once NSP has closed.
    std::function<QCoro::Task<bool>()> closeNSPGracefully;
    // `kind` is "info", "warning" or "error".
    std::function<void(const QString &message, const QString &kind)> showNotice;
    std::function<void(std::function<void()>)> setOnNSPDidExit;
    std::function<void(std::function<void()>)> setReopenMainWindow;
};

// Lets the shell read a controller's `activeBanner` of type
// std::optional<Notice>, where Notice has a `message` and an enumeration
// `kind` (info, warning, error): the shell reads it as {message, kind}.
template <typename Notice>
void registerShellBannerType()
{
    if (QMetaType::hasRegisteredConverterFunction<std::optional<Notice>, QVariantMap>())
        return;
    QMetaType::registerConverter<std::optional<Notice>, QVariantMap>([](const std::optional<Notice> &notice) {
        if (!notice)
            return QVariantMap();
        return QVariantMap{{QStringLiteral("message"), notice->message},
                           {QStringLiteral("kind"), static_cast<int>(notice->kind)}};
    });
}
