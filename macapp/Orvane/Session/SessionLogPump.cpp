/*
 * Fans each chunk of a child's output out to as many as three places: the capture, the device
 * event handler and the log file. The two factories decide which of them exist, and consume tests
 * the optional members instead of a mode flag. The capture comes first, then the parsing, and the
 * raw log write comes last.
 */
#include "Session/SessionLogPump.h"

#include "Foundation/LogStore.h"

#include <utility>

SessionLogPump::SessionLogPump(std::shared_ptr<LogStore> logStore, QString logFile)
    : m_logStore(std::move(logStore))
    , m_logFile(std::move(logFile))
{
}

SessionLogPump SessionLogPump::plain(std::shared_ptr<LogStore> logStore, QString logFile)
{
    return SessionLogPump(std::move(logStore), std::move(logFile));
}

SessionLogPump SessionLogPump::bridge(std::shared_ptr<LogStore> logStore, QString logFile,
                                      std::shared_ptr<StartupLogCapture> capture, DeviceEventHandler onDeviceEvent)
{
    SessionLogPump pump(std::move(logStore), std::move(logFile));
    pump.m_capture = std::move(capture);
    // The handler and the line buffer are set together, so consume may call the handler after
    // testing m_lines alone.
    if (onDeviceEvent) {
        pump.m_onDeviceEvent = std::move(onDeviceEvent);
        pump.m_lines = std::make_shared<BridgeLineBuffer>();
    }
    return pump;
}

void SessionLogPump::consume(QByteArrayView chunk)
{
    const QString text = QString::fromUtf8(chunk);
    if (m_capture)
        m_capture->append(text);
    if (m_lines) {
        for (const QString &line : m_lines->append(chunk)) {
            if (const std::optional<BridgeDeviceEvent> event = BridgeDeviceEvent::parse(line))
                m_onDeviceEvent(*event);
        }
    }
    // The log store serialises its writers itself, and writing here keeps
    // the chunks in the order they were read.
    m_logStore->appendRaw(text, m_logFile);
}
