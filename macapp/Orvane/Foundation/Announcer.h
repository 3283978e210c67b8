#pragma once
// Spoken announcements for screen readers. The system's implementation
// (LinuxAnnouncer) raises an accessibility Alert event on an object whose
// accessible name is the message.

#include <QString>

#include <memory>

class Announcer {
public:
    virtual ~Announcer() = default;
    virtual void announce(const QString &message) = 0;
};
