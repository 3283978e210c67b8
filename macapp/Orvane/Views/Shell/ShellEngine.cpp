#include "Views/Shell/ShellEngine.h"

#include "Views/Setup/ScreenSupport.h"
#include "Views/UiKit.h"

#include <QCoreApplication>
#include <QEvent>
#include <QQmlComponent>

#include <algorithm>

ShellEngine::ShellEngine()
{
    // The types and the import path first: the loader thread resolves the
    // imports as soon as a load starts.
    registerUiKitTypes(m_engine);
    ScreenSupport::registerTypes();
}

ShellEngine::~ShellEngine() = default;

void ShellEngine::preload(const QUrl &source)
{
    const bool started = std::any_of(m_preloaded.begin(), m_preloaded.end(),
                                     [&source](const std::unique_ptr<QQmlComponent> &c) { return c->url() == source; });
    if (started || source.isEmpty())
        return;
    m_preloaded.push_back(std::make_unique<QQmlComponent>(&m_engine, source, QQmlComponent::Asynchronous));
}

void ShellEngine::serveLoader()
{
    // Qt's QML thread posts its calls to this thread as QEvent::User events
    // to an object of its own; only those are delivered, so nothing else
    // posted meanwhile runs earlier than it would have.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::User);
}

QUrl ShellEngine::shellFile(const QString &file)
{
    return QUrl(QStringLiteral("qrc:/Orvane/Shell/") + file);
}
