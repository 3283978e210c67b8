/*
 * Starts a dbus-daemon as a child process on a socket in a temporary folder and takes the address
 * it prints as the sign that it is ready. The constructor stores either that address or an error
 * text, and connections are opened by the address. The destructor ends the process before the
 * folder goes.
 */
#include "support/PrivateBus.h"

#include "support/TempDir.h"

#include <QDBusMessage>

PrivateBus::PrivateBus() : m_dir(std::make_unique<TempDir>())
{
    // The configuration is shared with the program's tests in shell.
    const QString config = QStringLiteral(ORVANE_TEST_SUPPORT_DIR "/private-bus.conf");
    const QString socket = m_dir->filePath(QStringLiteral("bus"));
    // Without forking, the daemon stays the direct child that the destructor can kill. The printed
    // address goes to standard output, which is read below.
    m_daemon.start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--config-file=") + config, QStringLiteral("--address=unix:path=") + socket,
                    QStringLiteral("--nofork"), QStringLiteral("--print-address")});
    // A loaded machine may take its time to start the daemon.
    if (!m_daemon.waitForStarted(30000)) {
        m_error = QStringLiteral("dbus-daemon: ") + m_daemon.errorString();
        return;
    }
    if (!m_daemon.waitForReadyRead(30000)) {
        m_error = QStringLiteral("dbus-daemon printed no address");
        return;
    }
    m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
}

PrivateBus::~PrivateBus()
{
    if (m_daemon.state() != QProcess::NotRunning) {
        m_daemon.kill();
        // Waiting reaps the process, so none is left when the members are destroyed.
        m_daemon.waitForFinished();
    }
}

QDBusConnection PrivateBus::connect(const QString &name) const
{
    return QDBusConnection::connectToBus(m_address, name);
}

void PrivateBus::roundTrip(QDBusConnection connection)
{
    connection.call(QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                   QStringLiteral("/org/freedesktop/DBus"),
                                                   QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping")));
}
