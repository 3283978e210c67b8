#pragma once
// One running Orvane per user. The first instance listens on a local socket
// in a folder of the user's runtime folder; a later start connects, asks the
// first to come to the front and ends. The folder and the socket are the
// user's alone (mode 0700, owner checked), and each side checks the other's
// user id on the connection, so another user can neither take the socket's
// place nor send an activation.

#include <QObject>
#include <QString>

#include <optional>

class QLocalServer;

class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Claim {
        // This process is the one instance and listens for later starts.
        primary,
        // Another instance of this user runs and was asked to come forward.
        activatedOther,
        // The folder or socket is not the user's own: no rule is kept, and
        // this process runs on its own (the reason is in `problem()`).
        unavailable,
    };

    // `folder` holds the socket; by default "orvane" in the runtime folder.
    explicit SingleInstance(QString folder = defaultFolder(), QObject *parent = nullptr);
    ~SingleInstance() override;

    static QString defaultFolder();
    QString socketPath() const;

    // Asked once; a later call gives the first answer again, so the entry
    // can claim before it builds anything and the delegate still asks.
    Claim claim();
    const QString &problem() const { return m_problem; }

    static constexpr int kConnectTimeoutMs = 1000;
    static inline const QByteArray kActivateMessage = QByteArrayLiteral("activate\n");

Q_SIGNALS:
    // A later start of the same user asked this instance to come forward.
    void activationRequested();

private:
    Claim claimOnce();
    bool ensurePrivateFolder();
    // 1: another instance answered and was activated; 0: nobody listens;
    // -1: the socket is not the user's.
    int tryActivateOther();
    bool listen();
    void acceptConnections();

    QString m_folder;
    QString m_problem;
    std::optional<Claim> m_claim;
    QLocalServer *m_server = nullptr;
};
