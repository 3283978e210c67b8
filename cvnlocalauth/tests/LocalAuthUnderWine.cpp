// cvnlocalauth under Debian's real Wine, in two layers. The LSA stand-in
// (lsa-harness.exe, one process per case) loads a build of the package, plays
// the LSA with its own function table and serves real child processes; the
// workspace test installs both builds the way setup does and asks secur32
// about the package from a 32-bit and a 64-bit program.
#include "support/RunTask.h"
#include "support/WineWorkspace.h"

#include "Foundation/WineRunner.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <tuple>

namespace {

constexpr int kHarnessTimeoutMs = 120000;

QString buildDir(const QString &arch)
{
    return QStringLiteral(LOCALAUTH_WINDOWS_BUILD_DIR "-%1/cvnlocalauth").arg(arch);
}

// Wine's view of a host path: Z: is the host's root.
QString windowsPath(const QString &path)
{
    return QStringLiteral("Z:") + QString(path).replace(QLatin1Char('/'), QLatin1Char('\\'));
}

struct WineRun {
    int exitCode = -1;
    QByteArray out, err;
};

WineRun runWine(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(WineWorkspace::wineRoot() + QStringLiteral("/bin/wine"), QStringList{program} + arguments);
    WineRun run;
    if (!process.waitForFinished(kHarnessTimeoutMs)) {
        process.kill();
        process.waitForFinished();
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

WineRun runHarness(const QString &arch, const QString &name, const QStringList &extra = {},
               const std::map<QString, std::optional<QString>> &variables = {})
{
    const QString dir = buildDir(arch);
    QStringList arguments{windowsPath(dir + QStringLiteral("/cvnlocalauth.dll")), name};
    if (arch == QLatin1String("x86_64"))
        arguments << QStringLiteral("--child32")
                  << windowsPath(buildDir(QStringLiteral("i686")) + QStringLiteral("/lsa-harness.exe"));
    arguments << extra;
    return runWine(dir + QStringLiteral("/lsa-harness.exe"), arguments,
                   WineWorkspace::templateProgramEnvironment(variables));
}

using HarnessParam = std::tuple<const char *, const char *>;

class LsaHarness : public ::testing::TestWithParam<HarnessParam> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QFile::exists(WineWorkspace::templatePrefix() + QStringLiteral("/system.reg")))
            << "no Wine workspace at " << WineWorkspace::templatePrefix().toStdString();
    }
    QString arch() const { return QString::fromLatin1(std::get<0>(GetParam())); }
    QString name() const { return QString::fromLatin1(std::get<1>(GetParam())); }
};

// Each case checks itself and prints every failed check.
TEST_P(LsaHarness, CasePasses)
{
    const WineRun run = runHarness(arch(), name());
    EXPECT_EQ(run.exitCode, 0) << run.out.toStdString() << run.err.toStdString();
    EXPECT_TRUE(run.out.contains("PASSED " + name().toLatin1())) << run.out.toStdString();
}

const char *const kCases[] = {
    "frame",           // the tables' slots, package information, InitializePackage
    "missing_table",   // no LSA table, or one without the member a step needs
    "sign_in",         // a full sign-in between two children; names, keys, hand-over
    "tampered",        // a changed MIC or proof is denied and uses the challenge up
    "forged_proof",    // a wrong proof under a MIC made with the real session key
    "replay",          // a replayed AUTHENTICATE, a challenge answered twice
    "malformed",       // foreign or odd tokens, sizes, targets, credential uses
    "ownership",       // another process's handles
    "credentials",     // explicit credentials in both identity layouts
    "credential_quota",
    "context_quota",   // 513th context; stale eviction across the tick wrap
    "challenge_quota", // 33rd challenge of one process
    "challenge_limit", // 1025th challenge of 33 processes
    "expiry",          // the 120 s and 30 s lives, across the tick wrap
    "reap",            // a child killed mid-exchange
    "attributes",      // both layouts, byte for byte
    "sealing",         // the user-mode half
    "known_answers",   // RFC 2202, RFC 6229, MS-NLMP's GSS_WrapEx example
    "in_process",      // hosted in the calling program: its memory, heap and user-mode half
    "in_process_without_call_info",
};

INSTANTIATE_TEST_SUITE_P(Builds, LsaHarness,
                         ::testing::Combine(::testing::Values("i686", "x86_64"), ::testing::ValuesIn(kCases)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param)) + "_" + std::get<1>(info.param);
                         });

class LocalAuthBuilds : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QFile::exists(WineWorkspace::templatePrefix() + QStringLiteral("/system.reg")));
    }
    QString arch() const { return QString::fromLatin1(GetParam()); }
};

// impacket's NTLM2 code as an independent peer: random keys and messages
// sealed and signed alike, its sealed messages unsealed, and its own NTLMSSP
// messages refused.
TEST_P(LocalAuthBuilds, MatchesImpacketAsPeer)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString vectors = dir.filePath(QStringLiteral("vectors.txt"));
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(LOCALAUTH_PEER_SCRIPT), vectors});
    ASSERT_TRUE(python.waitForFinished(60000));
    ASSERT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    const QByteArray seed = python.readAllStandardOutput();

    const WineRun run = runHarness(arch(), QStringLiteral("peer"), {QStringLiteral("--vectors"), windowsPath(vectors)});
    EXPECT_EQ(run.exitCode, 0) << seed.toStdString() << run.out.toStdString() << run.err.toStdString();
    EXPECT_TRUE(run.out.contains("PASSED peer")) << seed.toStdString() << run.out.toStdString();
}

// The channel is silent by default; switched on, its full trace holds no
// session key, proof, packed context or derived key, whole or in halves.
TEST_P(LocalAuthBuilds, TraceNeverShowsSecrets)
{
    const WineRun quiet =
        runHarness(arch(), QStringLiteral("secrets"), {}, {{QStringLiteral("WINEDEBUG"), std::nullopt}});
    ASSERT_EQ(quiet.exitCode, 0) << quiet.out.toStdString();
    EXPECT_FALSE(quiet.err.contains("cvnlocalauth")) << quiet.err.toStdString();

    const WineRun traced = runHarness(arch(), QStringLiteral("secrets"), {},
                                      {{QStringLiteral("WINEDEBUG"), QStringLiteral("+cvnlocalauth")}});
    ASSERT_EQ(traced.exitCode, 0) << traced.out.toStdString();
    EXPECT_TRUE(traced.err.contains("trace:cvnlocalauth:cvn_SpInitLsaModeContext client ctx"));
    EXPECT_TRUE(traced.err.contains("trace:cvnlocalauth:cvn_SpUnsealMessage"));
    const QByteArray trace = traced.err.toLower();
    int secrets = 0;
    for (const QByteArray &line : traced.out.split('\n')) {
        if (!line.startsWith("secret="))
            continue;
        const QByteArray hex = line.mid(7).trimmed().toLower();
        secrets++;
        for (qsizetype at = 0; at + 16 <= hex.size(); at += 8)
            EXPECT_FALSE(trace.contains(hex.mid(at, 16))) << hex.toStdString() << " at " << at;
    }
    EXPECT_EQ(secrets, 7);
}

// A copy of the build whose look-up of one of ntdll's three debug functions
// finds nothing (its name changed in the file): nothing is logged, even with
// the channel on, and a whole sign-in still works.
TEST_P(LocalAuthBuilds, LoggingIsOffWithoutAnyOneDebugFunction)
{
    QFile built(buildDir(arch()) + QStringLiteral("/cvnlocalauth.dll"));
    ASSERT_TRUE(built.open(QIODevice::ReadOnly));
    const QByteArray image = built.readAll();
    for (const QByteArray &name : {QByteArray("__wine_dbg_get_channel_flags"), QByteArray("__wine_dbg_header"),
                                  QByteArray("__wine_dbg_output")}) {
        SCOPED_TRACE(name.toStdString());
        QByteArray renamed = name;
        renamed.back() = 'X';
        QByteArray patched = image;
        const qsizetype at = patched.indexOf(name + '\0');
        ASSERT_GE(at, 0);
        patched.replace(at, name.size(), renamed);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        QFile copy(dir.filePath(QStringLiteral("cvnlocalauth.dll")));
        ASSERT_TRUE(copy.open(QIODevice::WriteOnly) && copy.write(patched) == patched.size());
        copy.close();

        const WineRun run = runWine(buildDir(arch()) + QStringLiteral("/lsa-harness.exe"),
                                    {windowsPath(copy.fileName()), QStringLiteral("sign_in")},
                                    WineWorkspace::templateProgramEnvironment(
                                        {{QStringLiteral("WINEDEBUG"), QStringLiteral("+cvnlocalauth")}}));
        EXPECT_EQ(run.exitCode, 0) << run.out.toStdString();
        EXPECT_TRUE(run.out.contains("PASSED sign_in"));
        EXPECT_FALSE(run.err.contains("cvnlocalauth:")) << run.err.left(2000).toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, LocalAuthBuilds, ::testing::Values("i686", "x86_64"));

// Both builds installed into a workspace as setup installs them, with the
// LSA key written by the product's own configureLsaForLocalAuth: secur32 of
// a 32-bit and a 64-bit program lists the package as "NTLM". Debian's Wine
// loads packages in-process with no LSA function table; the package then
// takes the calling program as its caller, so a credential is granted.
TEST(LocalAuthInWorkspace, SecurListsThePackageInBothWidths)
{
    WineWorkspace workspace;
    const QString prefix = workspace.prefixDirectory();
    for (const auto &[slot, folder] : {std::pair{"x86_64", "system32"}, std::pair{"i686", "syswow64"}}) {
        const QString target =
            prefix + QStringLiteral("/drive_c/windows/%1/cvnlocalauth.dll").arg(QLatin1String(folder));
        QFile::remove(target);
        ASSERT_TRUE(QFile::copy(buildDir(QLatin1String(slot)) + QStringLiteral("/cvnlocalauth.dll"), target));
    }
    const LsaPackageState state =
        testsupport::runTask(workspace.runner().configureLsaForLocalAuth(QStringLiteral("setup.log")));
    ASSERT_TRUE(state.isReady());

    QProcessEnvironment environment = WineWorkspace::templateProgramEnvironment();
    environment.insert(QStringLiteral("WINEPREFIX"), prefix);
    for (const QString &arch : {QStringLiteral("i686"), QStringLiteral("x86_64")}) {
        const WineRun run = runWine(buildDir(arch) + QStringLiteral("/sspi-probe.exe"), {}, environment);
        ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
        const QString out = QString::fromLatin1(run.out).remove(QLatin1Char('\r'));
        SCOPED_TRACE(out.toStdString());
        EXPECT_TRUE(out.contains(QStringLiteral("enumerate_status=0\n")));
        EXPECT_TRUE(out.contains(QStringLiteral("package=NTLM\n")));
        for (const QString &prefix : {QStringLiteral("enum"), QStringLiteral("query")}) {
            EXPECT_TRUE(out.contains(prefix + QStringLiteral("_caps=0x82b37\n")));
            EXPECT_TRUE(out.contains(prefix + QStringLiteral("_version=1\n")));
            EXPECT_TRUE(out.contains(prefix + QStringLiteral("_rpcid=10\n")));
            EXPECT_TRUE(out.contains(prefix + QStringLiteral("_maxtoken=1904\n")));
            EXPECT_TRUE(out.contains(prefix + QStringLiteral("_comment=NTLM Security Package\n")));
        }
        EXPECT_TRUE(out.contains(QStringLiteral("acquire_status=0\n")));
    }
}

} // namespace
