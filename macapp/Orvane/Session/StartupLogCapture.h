#pragma once
// The start of the bridge's decoded output, kept for the launch to find the
// ready line, the backend's name and, when the start fails, the last thing
// the bridge said. The bridge's pump writes it; the launch reads it. Every
// bridge start gets a new one.

#include <QString>

#include <memory>
#include <mutex>
#include <optional>

class StartupLogCapture {
public:
    // Counted in user-perceived characters: a CR LF pair or a letter with its
    // combining marks is one.
    static constexpr int kLimitCharacters = 8192;

    static inline const QString kReadyLinePrefix = QStringLiteral("HALTECH_BRIDGE_LISTENING_PORT=");

    // Keeps as much of the chunk's text as still fits under the limit.
    void append(const QString &chunkText);
    // A copy of what is held, for parseBackendKind.
    QString text() const;

    // The port of the first well-formed ready line, from 1 to 65535.
    std::optional<int> listeningPort() const;
    // The last line that is neither the ready line nor a device event.
    std::optional<QString> summaryLine() const;

private:
    mutable std::mutex m_lock;
    QString m_buffer;
    // Once full it stays full, so later chunks of a long session cost no count.
    bool m_full = false;
};

// The bridge's backend, in lower case, from its start-up banner
// ("backend: libftdi") or version line ("(backend: libftdi)").
std::optional<QString> parseBackendKind(const QString &startupLog);
