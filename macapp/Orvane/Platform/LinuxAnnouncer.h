#pragma once
// Announcements as accessibility Alert events on an object whose accessible
// name is the message.

#include "Foundation/Announcer.h"
#include "Platform/AnnouncementSource.h"

#include <memory>

class LinuxAnnouncer final : public Announcer {
public:
    LinuxAnnouncer();
    void announce(const QString &message) override;

    // The process-wide system implementation; call on the main thread.
    static std::shared_ptr<Announcer> system();
    // The object the events are raised on.
    const AnnouncementSource *source() const { return &m_source; }

private:
    AnnouncementSource m_source;
};
