#pragma once

#include <QObject>
#include <QString>

// The object that carries the message: an alert whose name is the text.
class AnnouncementSource final : public QObject {
    Q_OBJECT
public:
    const QString &message() const { return m_message; }
    void setMessage(QString message) { m_message = std::move(message); }

private:
    QString m_message;
};
