#pragma once
// What the session does with each chunk read from a child's merged output:
// log it raw, keep the bridge's start in its capture, and turn the bridge's
// finished lines into device events. Knows nothing of pipes, so the
// launcher's readability handler only reads and hands the bytes over. Called
// from that handler's thread, one chunk at a time.

#include "Session/BridgeDeviceEvent.h"
#include "Session/BridgeLineBuffer.h"
#include "Session/StartupLogCapture.h"

#include <QByteArrayView>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class LogStore;

class SessionLogPump {
public:
    using DeviceEventHandler = std::function<void(const BridgeDeviceEvent &)>;

    // NSP's output: only the log file.
    static SessionLogPump plain(std::shared_ptr<LogStore> logStore, QString logFile);
    // The bridge's output. Without a handler nothing is parsed.
    static SessionLogPump bridge(std::shared_ptr<LogStore> logStore, QString logFile,
                                 std::shared_ptr<StartupLogCapture> capture, DeviceEventHandler onDeviceEvent);

    // One chunk as read. Each chunk is decoded by itself for the log and the
    // capture; events come from whole lines of bytes, each handed to the
    // handler before the next line is parsed.
    void consume(QByteArrayView chunk);

private:
    SessionLogPump(std::shared_ptr<LogStore> logStore, QString logFile);

    std::shared_ptr<LogStore> m_logStore;
    QString m_logFile;
    std::shared_ptr<StartupLogCapture> m_capture;
    DeviceEventHandler m_onDeviceEvent;
    std::shared_ptr<BridgeLineBuffer> m_lines; // only with a handler
};
