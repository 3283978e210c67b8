#pragma once
// A private dbus-daemon for one test suite, so the desktop's and the
// system's D-Bus services can be played by stand-ins that the test
// registers, without touching the machine's own buses.

#include <QDBusConnection>
#include <QProcess>
#include <QString>

#include <memory>

class TempDir;

class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;

    // Empty when the daemon did not start; error() says why.
    const QString &address() const { return m_address; }
    const QString &error() const { return m_error; }
    bool isRunning() const { return !m_address.isEmpty(); }

    // A connection of its own to the bus under `name`; each name is one
    // peer, so the code under test and the stand-ins are different clients.
    QDBusConnection connect(const QString &name) const;

    // A call to the bus daemon over `connection` and its answer. The daemon
    // takes a connection's messages in order, so whatever the connection sent
    // before (a match rule, a reply) has reached the daemon when it returns,
    // and whatever the daemon sent it before has arrived.
    static void roundTrip(QDBusConnection connection);

private:
    std::unique_ptr<TempDir> m_dir;
    QProcess m_daemon;
    QString m_address;
    QString m_error;
};
