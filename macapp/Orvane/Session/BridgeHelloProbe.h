#pragma once
// Whether a USB bridge that accepts this session's token listens on a port:
// one connection to 127.0.0.1, the bridge protocol's hello with the token,
// and its answer. The launch asks it before it hands NSP a port that the
// bridge never confirmed with its ready line, so that NSP is never sent to
// whatever else may listen there.

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>

namespace BridgeHelloProbe {

// Well inside the bridge's own 3 s hello deadline.
inline constexpr std::chrono::milliseconds kProbeTimeout{2000};

// True when the connection succeeds and the bridge accepts the hello
// (status 0) within `timeout`; false for every other outcome.
QCoro::Task<bool> acceptsToken(quint16 port, QString token, std::chrono::milliseconds timeout = kProbeTimeout);

} // namespace BridgeHelloProbe
