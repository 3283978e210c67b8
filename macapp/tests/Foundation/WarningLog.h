#pragma once
// Collects the warnings Qt's message handler receives while it lives, so a
// test can see that an ignored setting was said to be ignored.

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <mutex>

class WarningLog {
public:
    WarningLog()
    {
        {
            const std::lock_guard lock(mutex());
            collected().clear();
        }
        m_previous = qInstallMessageHandler(&WarningLog::collect);
    }
    ~WarningLog() { qInstallMessageHandler(m_previous); }
    WarningLog(const WarningLog &) = delete;
    WarningLog &operator=(const WarningLog &) = delete;

    static QStringList lines()
    {
        const std::lock_guard lock(mutex());
        return collected();
    }

private:
    static void collect(QtMsgType type, const QMessageLogContext &, const QString &message)
    {
        if (type != QtWarningMsg)
            return;
        const std::lock_guard lock(mutex());
        collected().append(message);
    }
    static std::mutex &mutex()
    {
        static std::mutex instance;
        return instance;
    }
    static QStringList &collected()
    {
        static QStringList instance;
        return instance;
    }

    QtMessageHandler m_previous = nullptr;
};
