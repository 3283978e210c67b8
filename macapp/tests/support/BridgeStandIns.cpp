#include "support/BridgeStandIns.h"

#include <QFileInfo>

namespace {

QString scriptName(BridgeStandIns::Kind kind)
{
    switch (kind) {
    case BridgeStandIns::Kind::silent:
        return QStringLiteral("silent.sh");
    case BridgeStandIns::Kind::stubBackend:
        return QStringLiteral("stub-backend.sh");
    case BridgeStandIns::Kind::earlyExit:
        return QStringLiteral("early-exit.sh");
    case BridgeStandIns::Kind::ignoresTerm:
        return QStringLiteral("ignores-term.sh");
    case BridgeStandIns::Kind::bindFailure:
        return QStringLiteral("bind-failure.sh");
    case BridgeStandIns::Kind::ready:
        return QStringLiteral("ready.sh");
    case BridgeStandIns::Kind::readyWithoutBackend:
        return QStringLiteral("ready-without-backend.sh");
    case BridgeStandIns::Kind::noReadyLine:
        return QStringLiteral("no-ready-line.sh");
    }
    // Reached only by a value outside the enum. With no default label, a compiler can warn about a
    // kind added without a case.
    return {};
}

} // namespace

namespace BridgeStandIns {

QString path(Kind kind)
{
    // An unset or empty variable falls back to this file's own folder, three levels below the
    // root.
    const QByteArray source = qgetenv("ORVANE_SOURCE_DIR");
    const QString root = source.isEmpty()
                             ? QFileInfo(QStringLiteral(__FILE__)).absolutePath() + QStringLiteral("/../../..")
                             : QString::fromLocal8Bit(source);
    return QFileInfo(root + QStringLiteral("/macapp/tests/support/bridge-standins/") + scriptName(kind))
        .absoluteFilePath();
}

} // namespace BridgeStandIns
