#pragma once
// A Wine root made of shell scripts, for testing what WineRunner runs without
// starting Wine: bin/wine, bin/wine64 and bin/wineserver record each call
// (program, arguments, WINEDEBUG, WINEDLLOVERRIDES, working directory) and
// answer with the exit code, output and delay set for the call's key.
//
// The key of a call is the program's name and its first two arguments joined
// by "-", with "/" and blanks turned into "_": "wine-net-stop",
// "wineserver--w", "wine64-regedit-_S".

#include "Foundation/EngineConfig.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class FakeWineRoot {
public:
    FakeWineRoot();

    const QString &root() const { return m_root; }
    // Where the fake's workspace folders live (fieldsUnder(root)/...).
    EngineConfig::Fields fields() const;

    void respond(const QString &key, int exitCode, const QString &output = {}, double delaySeconds = 0) const;
    // One line per call: "<key>|<all arguments>|WINEDEBUG=..|WINEDLLOVERRIDES=..|<cwd>".
    QStringList calls() const;
    QStringList callKeys() const;
    // The .reg file that the last regedit call was given, as read during the
    // call, and its permissions and its folder's ("600 700").
    QByteArray lastRegFile() const;
    QString lastRegFileModes() const;
    QString lastRegFilePath() const;
    void removeProgram(const QString &name) const;

private:
    QTemporaryDir m_dir;
    QString m_root;
};
