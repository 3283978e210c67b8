#pragma once
// The stand-in NSP in its "ftdi" mode, as NSP meets FTD2XX.dll: the program
// and the DLL in a folder of their own, the program run under Wine in the
// template workspace with the bridge's three variables and a script of
// steps, each step's result line read back from its report file. Shared by
// the stand-in's USB tests and bench_session.
#include "support/WineWorkspace.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdint>
#include <stdexcept>
#include <string>

class FtdiStandIn {
public:
    // Copies `program` and `dll` (the 32-bit FTD2XX.dll NSP loads) into a
    // fresh folder; throws when either cannot be copied.
    FtdiStandIn(const QString &program, const QString &dll)
    {
        if (!m_folder.isValid() || !QFile::copy(program, m_folder.filePath(QStringLiteral("NSP.exe")))
            || !QFile::copy(dll, m_folder.filePath(QStringLiteral("FTD2XX.dll"))))
            throw std::runtime_error("cannot place NSP.exe and FTD2XX.dll in " + m_folder.path().toStdString());
    }

    ~FtdiStandIn()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }

    // Runs the steps of `script` (";" between steps) against the bridge at
    // 127.0.0.1:`port` with `token`.
    void start(uint16_t port, const std::string &token, const QString &script)
    {
        const QString report = m_folder.filePath(QStringLiteral("ftdi-report.txt"));
        QFile::remove(report);
        m_process.setProcessEnvironment(WineWorkspace::templateProgramEnvironment({
            {QStringLiteral("HALTECH_BRIDGE_HOST"), QStringLiteral("127.0.0.1")},
            {QStringLiteral("HALTECH_BRIDGE_PORT"), QString::number(port)},
            {QStringLiteral("HALTECH_BRIDGE_TOKEN"), QString::fromStdString(token)},
            {QStringLiteral("ORVANE_STANDIN_NSP_MODE"), QStringLiteral("ftdi")},
            {QStringLiteral("ORVANE_STANDIN_FTDI_SCRIPT"), script},
            {QStringLiteral("ORVANE_STANDIN_FTDI_OUT"), windowsPath(report)},
        }));
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(WineWorkspace::wineRoot() + QStringLiteral("/bin/wine"),
                        {m_folder.filePath(QStringLiteral("NSP.exe"))});
    }

    // The result lines written so far, without line ends.
    QStringList lines() const
    {
        QFile report(m_folder.filePath(QStringLiteral("ftdi-report.txt")));
        if (!report.open(QIODevice::ReadOnly))
            return {};
        QStringList result = QString::fromUtf8(report.readAll()).split(QLatin1Char('\n'));
        result.removeLast(); // a line still being written, or the empty rest after the last line end
        return result;
    }

    // Waits until `count` lines are written; false when the program ended
    // first or the time ran out.
    bool waitForLines(qsizetype count, int timeoutMs)
    {
        const QDeadlineTimer deadline(timeoutMs);
        while (lines().size() < count) {
            if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning)
                return lines().size() >= count;
            m_process.waitForFinished(20);
        }
        return true;
    }

    // Waits for the program's end; its exit code, or -1 when it had to be killed.
    int finish(int timeoutMs)
    {
        if (!m_process.waitForFinished(timeoutMs)) {
            m_process.kill();
            m_process.waitForFinished(10000);
            return -1;
        }
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }

    static QString windowsPath(const QString &path)
    {
        return QStringLiteral("Z:") + QDir::toNativeSeparators(path).replace(QLatin1Char('/'), QLatin1Char('\\'));
    }

private:
    QTemporaryDir m_folder;
    QProcess m_process;
};
