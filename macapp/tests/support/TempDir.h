#pragma once
// A temporary folder for one test, removed with everything in it when the
// fixture goes away. Paths given to the helpers are relative to it.

#include <QByteArray>
#include <QFileDevice>
#include <QString>
#include <QTemporaryDir>

class TempDir {
public:
    TempDir();

    const QString &path() const { return m_path; }
    // <path>/<relative>; nothing is created.
    QString filePath(const QString &relative) const;

    // Creates the folder (and its parents) and returns its path.
    QString makeDir(const QString &relative) const;
    // Writes the file, creating its parent folders, and returns its path.
    QString writeFile(const QString &relative, const QByteArray &contents = {}) const;
    // Writes the file with mode 0755 and returns its path.
    QString writeExecutable(const QString &relative,
                            const QByteArray &contents = QByteArrayLiteral("#!/bin/sh\nexit 0\n")) const;

    // Writes the file at an absolute path, creating its parent folders;
    // throws std::runtime_error when it cannot.
    static void writeFileAt(const QString &path, const QByteArray &contents);
    // Copies `source` to `destination`, replacing it and creating its parent
    // folders; throws std::runtime_error when it cannot.
    static void copyFileTo(const QString &source, const QString &destination);
    // The whole file; empty when it cannot be read.
    static QByteArray readFile(const QString &path);

private:
    QTemporaryDir m_dir;
    QString m_path;
};
