#pragma once
// An Announcer for tests: keeps every message in order.

#include "Platform/Announcer.h"

#include <QStringList>

class FakeAnnouncer final : public Announcer {
public:
    void announce(const QString &message) override { messages << message; }
    QStringList messages;
};
