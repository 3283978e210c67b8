#pragma once
// A private Wine workspace for a test: a copy (cp -a, a few seconds) of the
// template workspace that the "wine_workspace" CTest fixture builds once per
// run, with an EngineConfig rooted beside it. Its wineserver is stopped and
// the copy removed when the object goes away.
//
// Layout under root(): appsupport/prefix (the workspace), logs/, and the
// other folders of EngineConfig::fieldsUnder(root). The Wine root is the
// system's Wine (/usr), or ORVANE_TEST_WINE_ROOT when set.
//
// Copying takes seconds. Each test case runs in a process of its own, so a
// workspace made in SetUpTestSuite serves the one case of that process; a
// case that only runs programs may use templatePrefix() without a copy.

#include "Foundation/EngineConfig.h"
#include "Foundation/ProcessRunner.h"
#include "Foundation/WineRunner.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <map>
#include <memory>
#include <optional>

class LogStore;

class WineWorkspace {
public:
    // Copies the template; throws std::runtime_error when the template is
    // missing (run the tests through ctest so the fixture builds it) or the
    // copy fails.
    WineWorkspace();
    ~WineWorkspace();
    WineWorkspace(const WineWorkspace &) = delete;
    WineWorkspace &operator=(const WineWorkspace &) = delete;

    // The template's prefix folder (env ORVANE_TEST_WINE_TEMPLATE).
    static QString templatePrefix();
    // The Wine root of the tests: ORVANE_TEST_WINE_ROOT, else "/usr".
    static QString wineRoot();
    // The environment for running a program straight in the template, without
    // a display: quiet Wine, no Mono or Gecko prompts, and each of
    // `variables` set to its value or removed when it has none.
    static QProcessEnvironment templateProgramEnvironment(
        const std::map<QString, std::optional<QString>> &variables = {});

    const QString &root() const { return m_root; }
    QString appSupportDirectory() const;
    QString prefixDirectory() const;
    QString logsDirectory() const;

    // fieldsUnder(root()) with the tests' Wine root; adjust and build an
    // EngineConfig of your own when a test needs other locations.
    EngineConfig::Fields fields() const;
    EngineConfig config() const;
    const std::shared_ptr<LogStore> &logStore() const { return m_logStore; }
    WineRunner runner() const;

    // Runs `wine <arguments>` in the workspace synchronously (WINEDEBUG=-all),
    // for preparing a test; the exit code as the host receives it.
    ProcessResult runWine(const QStringList &arguments, int timeoutMs = 60000) const;
    // Runs the 64-bit loader (registry work in the native view).
    ProcessResult runWine64(const QStringList &arguments, int timeoutMs = 60000) const;
    // Registers a service with "sc create <name> binpath= <binpath>". sc says
    // nothing when it fails, so it runs with its trace on and a failure's
    // output tells why; a service manager that does not answer yet (a loaded
    // machine's first start of a workspace) is asked again until it does.
    ProcessResult createService(const QString &name, const QString &binpath) const;
    // "wineserver -k" then "wineserver -w": every Wine process of the
    // workspace ends and the registry files are written.
    void stopWineserver() const;

    // The text of "<prefix>/system.reg" or "user.reg" as it is on disk.
    QByteArray systemReg() const;
    QByteArray userReg() const;

private:
    ProcessResult runProgram(const QString &program, const QStringList &arguments, int timeoutMs,
                             const QString &wineDebug = QStringLiteral("-all")) const;

    QTemporaryDir m_dir;
    QString m_root;
    std::shared_ptr<LogStore> m_logStore;
};
