/*
 * Stands in for the power supply services in tests. The provider returns a preset source and
 * counts how often it was read. The notifier keeps its handlers in a state shared with the
 * registrations it hands out, and destroying a registration removes its handler, so the live count
 * follows their lifetimes.
 */
#pragma once
// A power-source reader and a notifier for tests: the test sets the reading
// and sends notifications by hand, and sees how many registrations are live.

#include "Foundation/PowerSourceMonitor.h"
#include "Platform/PowerSupplyNotifier.h"

#include <atomic>
#include <map>
#include <memory>

class FakePowerSourceProvider final : public PowerSourceProviding {
public:
    explicit FakePowerSourceProvider(PowerSource source = PowerSource::ac) : m_source(source) {}

    PowerSource currentPowerSource() override
    {
        ++m_readings;
        return m_source.load();
    }

    void setSource(PowerSource source) { m_source = source; }
    int readings() const { return m_readings; }

private:
    // Atomic, so a test can change the source while another thread reads it.
    std::atomic<PowerSource> m_source;
    std::atomic<int> m_readings{0};
};

class FakePowerSupplyNotifier final : public PowerSupplyNotifier {
public:
    std::unique_ptr<PowerSupplyRegistration> registerForChanges(std::function<void()> handler) override
    {
        // Counted before the refusal, so a refused attempt raises registrationsMade but not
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
        // The loop runs over a copy because a handler may destroy or add registrations, which
        // changes the map. A handler removed during the round is still called in it.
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
        // Shared ownership lets a registration outlive the notifier and still erase its entry.
        std::shared_ptr<State> m_state;
        int m_id;
    };

    std::shared_ptr<State> m_state = std::make_shared<State>();
};
