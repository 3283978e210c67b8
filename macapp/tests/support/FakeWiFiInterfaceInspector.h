/*
 * Snapshots and watch handlers are kept apart: the mutex guards the snapshots and the reading
 * count, while the handler map sits in unlocked state shared with each watch object. Setting
 * snapshots calls no handler, so a test that wants a change noticed sets them first and then
 * notifies. Destroying a watch removes its handler.
 */
#pragma once
// An interface inspector for tests: the test sets the snapshots, counts the
// readings and sends path changes by hand.

#include "Foundation/WiFiInterfaceInspecting.h"

#include <map>
#include <mutex>

class FakeWiFiInterfaceInspector final : public WiFiInterfaceInspecting {
public:
    QStringList wifiBSDInterfaceNames() override
    {
        const std::lock_guard lock(m_mutex);
        QStringList names;
        for (const WiFiInterfaceSnapshot &snapshot : m_snapshots)
            names.append(snapshot.bsdName);
        // With no snapshots set this still yields one name, en0, while currentWiFiSnapshots
        // returns an empty list.
        if (names.isEmpty())
            names.append(QStringLiteral("en0"));
        return names;
    }

    QList<WiFiInterfaceSnapshot> currentWiFiSnapshots() override
    {
        const std::lock_guard lock(m_mutex);
        ++m_readings;
        return m_snapshots;
    }

    std::unique_ptr<WiFiPathWatch> watchPathChanges(std::function<void()> handler) override
    {
        const int id = ++m_state->lastId;
        m_state->handlers[id] = std::move(handler);
        return std::make_unique<Watch>(m_state, id);
    }

    void setSnapshots(QList<WiFiInterfaceSnapshot> snapshots)
    {
        const std::lock_guard lock(m_mutex);
        m_snapshots = std::move(snapshots);
    }
    int readings() const
    {
        const std::lock_guard lock(m_mutex);
        return m_readings;
    }

    // As the system does: every live watch's handler, at once.
    void notifyPathChange()
    {
        // A handler may destroy its own watch or add another, since the loop walks a copy; an
        // added one first hears the next notification.
        const auto handlers = m_state->handlers;
        for (const auto &[id, handler] : handlers)
            handler();
    }
    int liveWatches() const { return int(m_state->handlers.size()); }

private:
    struct State {
        std::map<int, std::function<void()>> handlers;
        int lastId = 0;
    };

    class Watch final : public WiFiPathWatch {
    public:
        Watch(std::shared_ptr<State> state, int id) : m_state(std::move(state)), m_id(id) {}
        ~Watch() override { m_state->handlers.erase(m_id); }

    private:
        // Keeps the map alive for the destructor even if the inspector goes first.
        std::shared_ptr<State> m_state;
        int m_id;
    };

    mutable std::mutex m_mutex;
    QList<WiFiInterfaceSnapshot> m_snapshots;
    int m_readings = 0;
    std::shared_ptr<State> m_state = std::make_shared<State>();
};
