#pragma once
// The protocol lines both ends of the file-dialog exchange are tested against
// (cvnfiledialog/tests/protocol-golden.txt), read at run time so that the
// DLL's tests and these read the same file.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <map>

inline std::map<QString, QByteArray> goldenLines()
{
    std::map<QString, QByteArray> lines;
    QFile file(qEnvironmentVariable("ORVANE_SOURCE_DIR") + QStringLiteral("/cvnfiledialog/tests/protocol-golden.txt"));
    if (!file.open(QIODevice::ReadOnly))
        return lines;
    for (const QByteArray &raw : file.readAll().split('\n')) {
        if (raw.isEmpty() || raw.startsWith('#'))
            continue;
        const qsizetype tab = raw.indexOf('\t');
        if (tab > 0)
            lines[QString::fromUtf8(raw.left(tab))] = raw.mid(tab + 1);
    }
    return lines;
}

// The entries whose names start with the prefix ("request.", "invalid.").
inline std::map<QString, QByteArray> goldenLines(const QString &prefix)
{
    std::map<QString, QByteArray> matching;
    for (const auto &[name, line] : goldenLines()) {
        if (name.startsWith(prefix))
            matching.emplace(name, line);
    }
    return matching;
}
