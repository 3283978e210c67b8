#pragma once
// The host's one log writer: one plain-text file per name in the logs folder,
// each kept below a size limit by rotating it to ".1" and ".2", and the
// diagnostics archive for support. Shared by std::shared_ptr; every method
// may be called from any thread (one lock serialises them) and logging never
// fails its caller.

#include <QCoro/QCoroTask>
#include <QString>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

class LogStore : public std::enable_shared_from_this<LogStore> {
public:
    static constexpr quint64 kDefaultMaxLogBytes = 5'242'880; // 5 MiB

    explicit LogStore(QString logsDirectory, quint64 maxLogBytes = kDefaultMaxLogBytes);
    ~LogStore();
    LogStore(const LogStore &) = delete;
    LogStore &operator=(const LogStore &) = delete;

    const QString &logsDirectory() const { return m_logsDirectory; }
    quint64 maxLogBytes() const { return m_maxLogBytes; }

    // Appends "[<UTC time with milliseconds>] <message>\n" to `file`, a plain
    // file name inside the logs folder ("app.log"). Every entry is one line:
    // control characters of the message (C0, DEL, C1, U+2028, U+2029) are
    // written as escapes ("\n", "\r", "\t", "\x1b", "\u2028").
    void log(const QString &message, const QString &file) noexcept;
    // Appends the text's UTF-8 bytes unchanged (a child's output as it
    // comes, line breaks and all); an empty text touches nothing.
    void appendRaw(const QString &text, const QString &file) noexcept;
    // Asks the system to write every open file to disk.
    void flushAll() noexcept;

    // Zips "diagnostics-summary.txt" (the summary) and the log files as they
    // stand when it begins into "Orvane-Diagnostics-<yyyyMMdd-HHmmss>.zip" and
    // returns its path. The archive (mode 0600) lies in a fresh folder of the
    // temporary folder that only this user can enter (mode 0700, a name no
    // one can predict). Logging goes on meanwhile. Throws an OrvaneError of
    // the domain "Orvane.FileSystem" when the file work fails, or of the
    // domain "Orvane.LogStore" when the archive cannot be written; nothing is
    // left behind then. A store owned by a shared_ptr keeps itself alive
    // until the task ends; any other must outlive it.
    QCoro::Task<QString> createDiagnosticsArchive(QString summary);

    static inline const QString kErrorDomain = QStringLiteral("Orvane.LogStore");
    static inline const QString kSummaryFileName = QStringLiteral("diagnostics-summary.txt");

private:
    struct LogSnapshot;

    struct OpenFile {
        int descriptor = -1;
    };

    void appendLocked(const QByteArray &bytes, const QString &file);
    void rotateIfNeededLocked(const QString &file, quint64 incomingBytes);
    int descriptorForLocked(const QString &file);
    void closeLocked(const QString &file);
    QString buildDiagnosticsArchive(const QString &summary);
    // The log files of the archive, opened under the store's lock.
    std::vector<LogSnapshot> snapshotLogs();

    const QString m_logsDirectory;
    const quint64 m_maxLogBytes;
    std::mutex m_mutex;
    std::map<QString, OpenFile> m_handles;
    std::map<QString, quint64> m_fileSizes;
};
