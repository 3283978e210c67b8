/*
 * Turns the live controller into a struct of callables. The callables hold it through a QPointer,
 * while `object` stays a plain pointer.
 */
#include "Views/Shell/ControllerShellLink.h"

#include "Controller/AppController.h"

#include <QPointer>

BannerNoticeKind bannerNoticeKind(const QString &name)
{
    // The match is case-sensitive: "Warning" falls through to info.
    if (name == QLatin1String("warning"))
        return BannerNoticeKind::warning;
    if (name == QLatin1String("error"))
        return BannerNoticeKind::error;
    return BannerNoticeKind::info;
}

ShellControllerLink shellLink(AppController &controller)
{
    // Registration is process-wide and returns early when repeated, so making a second link is
    // harmless.
    registerShellBannerType<BannerNotice>();
    const QPointer<AppController> self(&controller);
    ShellControllerLink link;
    link.object = &controller;
    link.onAppear = [self] {
        if (self)
            self->onAppear();
    };
    link.shutdownForTermination = [self] {
        if (self)
            self->shutdownForTermination();
    };
    link.closeNSPGracefully = [self]() -> QCoro::Task<bool> {
        // A controller that is gone counts as closed, so a quit waiting on this goes ahead.
        if (!self)
            co_return true;
        // Captures live in the lambda, not the coroutine's frame, so `self` is read only before
        // the wait.
        auto close = self->closeNSPGracefully(AppController::kGracefulCloseSeconds, std::nullopt);
        co_return co_await std::move(close);
    };
    link.showNotice = [self](const QString &message, const QString &kind) {
        if (self)
            self->showNotice(message, bannerNoticeKind(kind));
    };
    link.setOnNSPDidExit = [self](std::function<void()> callback) {
        if (self)
            self->setOnNSPDidExit(std::move(callback));
    };
    link.setReopenMainWindow = [self](std::function<void()> callback) {
        if (self)
            self->setReopenMainWindow(std::move(callback));
    };
    return link;
}
