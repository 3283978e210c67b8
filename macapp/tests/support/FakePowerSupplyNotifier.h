/*
 * Registering stores the handler under a fresh id in a shared state block and returns an object
 * whose destructor removes that entry. Notifying runs the handlers still in the map, whose size is
 * also the live count. Nothing here locks, so calls must not overlap across threads.
 */
#pragma once
// A power-supply notifier for tests: the test sends notifications by hand
// and sees how many registrations are live.

#include "Foundation/PowerSupplyNotifier.h"

#include <functional>
#include <map>
#include <memory>

class FakePowerSupplyNotifier final : public PowerSupplyNotifier {
public:
    std::unique_ptr<PowerSupplyRegistration> registerForChanges(std::function<void()> handler) override
    {
        // Counted before the refusal check, so a refused attempt raises registrationsMade but not
        // liveRegistrations.
        ++m_state->registrationsMade;
        if (m_state->refuses)
            return nullptr;
        const int id = ++m_state->lastId;
        m_state->handlers[id] = std::move(handler);
        return std::make_unique<Registration>(m_state, id);
    }

    // As the system does: calls every live registration's handler at once.
    void notify()
    {
        // The copy lets a handler drop or add registrations without upsetting the loop; one
        // dropped midway is still called this round.
        const auto handlers = m_state->handlers;
        for (const auto &[id, handler] : handlers)
            handler();
    }

    void setRefusesRegistration(bool refuses) { m_state->refuses = refuses; }
    int liveRegistrations() const { return int(m_state->handlers.size()); }
    int registrationsMade() const { return m_state->registrationsMade; }

private:
    struct State {
        std::map<int, std::function<void()>> handlers;
        int lastId = 0;
        int registrationsMade = 0;
        bool refuses = false;
    };

    class Registration final : public PowerSupplyRegistration {
    public:
        Registration(std::shared_ptr<State> state, int id) : m_state(std::move(state)), m_id(id) {}
        ~Registration() override { m_state->handlers.erase(m_id); }

    private:
        std::shared_ptr<State> m_state;
        int m_id;
    };

    std::shared_ptr<State> m_state = std::make_shared<State>();
};
