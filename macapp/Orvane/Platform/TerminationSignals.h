#pragma once
// The signals that ask a desktop program to end: SIGTERM (kill, a logout's
// session manager), SIGINT (Ctrl+C in a terminal) and SIGHUP (the terminal
// closed). Their handler only writes the signal's number into a pipe; the
// pipe's reader, a QSocketNotifier on the main thread, reports it as
// received(), so everything the program does about it runs on its event loop
// and never inside the handler. Child processes start with the default
// dispositions again, since exec resets caught signals.

#include <QObject>
#include <QString>

class QSocketNotifier;

class TerminationSignals : public QObject {
    Q_OBJECT
public:
    // Takes the three signals for this process until the object goes, when
    // their earlier dispositions come back. One object at a time: a second
    // one takes nothing (isActive() false).
    explicit TerminationSignals(QObject *parent = nullptr);
    ~TerminationSignals() override;
    TerminationSignals(const TerminationSignals &) = delete;
    TerminationSignals &operator=(const TerminationSignals &) = delete;

    bool isActive() const { return m_active; }
    // Why the signals could not be taken; empty when they were.
    const QString &problem() const { return m_problem; }

    // "SIGTERM", "SIGINT" or "SIGHUP".
    static QString signalName(int signalNumber);

Q_SIGNALS:
    // Once per delivered signal, on the thread that made the object.
    void received(int signalNumber);

private:
    void readPipe();

    QSocketNotifier *m_notifier = nullptr;
    bool m_active = false;
    QString m_problem;
};
