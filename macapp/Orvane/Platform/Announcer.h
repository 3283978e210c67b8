#pragma once
// Spoken announcements for screen readers. The system's implementation
// raises an accessibility Alert event on an object whose accessible name is
// the message.

#include <QObject>
#include <QString>

#include <memory>

class Announcer {
public:
    virtual ~Announcer() = default;
    virtual void announce(const QString &message) = 0;

    // The process-wide system implementation; call on the main thread.
    static std::shared_ptr<Announcer> system();
};

// The object that carries the message: an alert whose name is the text.
class AnnouncementSource final : public QObject {
    Q_OBJECT
public:
    const QString &message() const { return m_message; }
    void setMessage(QString message) { m_message = std::move(message); }

private:
    QString m_message;
};

class LinuxAnnouncer final : public Announcer {
public:
    LinuxAnnouncer();
    void announce(const QString &message) override;
    // The object the events are raised on.
    const AnnouncementSource *source() const { return &m_source; }

private:
    AnnouncementSource m_source;
};
