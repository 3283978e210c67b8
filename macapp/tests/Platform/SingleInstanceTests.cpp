// One instance per user with real processes: this binary run again as a
// child claims the instance in a given folder, reports what it found on
// standard output and, when it is the one instance, waits to be activated.
// Also the folder and socket checks that keep another user out.
#include "Platform/SingleInstance.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QTimer>

#include <sys/stat.h>

namespace {

// Set for a child's environment alone. main reads it before Google Test starts, and a value that
// isn't empty makes the process claim that folder instead of running the tests.
const char *const kChildFolderVariable = "ORVANE_TEST_INSTANCE_FOLDER";
// The parent tells the outcomes apart by these exit statuses. None of them is 1, which
// RUN_ALL_TESTS returns on failure.
constexpr int kChildActivatedStatus = 0;
constexpr int kChildHandedOverStatus = 3;
constexpr int kChildUnavailableStatus = 4;
constexpr int kChildNeverActivatedStatus = 5;

// The child: claim, say so, and as the one instance wait for an activation.
int runChild(const QString &folder)
{
    SingleInstance instance(folder);
    switch (instance.claim()) {
    case SingleInstance::Claim::activatedOther:
        std::puts("handed-over");
        return kChildHandedOverStatus;
    case SingleInstance::Claim::unavailable:
        std::printf("unavailable %s\n", qPrintable(instance.problem()));
        return kChildUnavailableStatus;
    case SingleInstance::Claim::primary:
        break;
    }
    std::puts("primary");
    // Standard output is a pipe here and so fully buffered. Without the flush "primary" would stay
    // in the buffer while the event loop runs, and the parent would wait for it in vain.
    std::fflush(stdout);
    int status = kChildNeverActivatedStatus;
    QObject::connect(&instance, &SingleInstance::activationRequested, [&] {
        std::puts("activated");
        status = kChildActivatedStatus;
        QCoreApplication::quit();
    });
    // Ends the loop after 20 seconds, so a child nobody activates exits with status 5 instead of
    // staying behind. That is longer than the parent's default waits of 10 seconds.
    QTimer::singleShot(20'000, [] { QCoreApplication::quit(); });
    QCoreApplication::exec();
    return status;
}

// One run of this binary as a child. What it prints gathers in output across calls, so a line that
// an earlier wait already read is still found by a later one.
class Child {
public:
    explicit Child(const QString &folder)
    {
        // Starts from the test's own environment because setProcessEnvironment replaces the whole
        // set. The child would otherwise lose variables such as the library path.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(kChildFolderVariable), folder);
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QCoreApplication::applicationFilePath(), {});
    }
    ~Child()
    {
        // A child can still be waiting for its activation when the test ends, as the third one
        // below is. In the tests the folder is declared first, so the child is gone before the
        // folder is removed.
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(2000);
        }
    }
    bool waitForLine(const QByteArray &line, int ms = 10'000)
    {
        QElapsedTimer timer;
        timer.start();
        while (!output.contains(line + '\n') && timer.elapsed() < ms) {
            // Short waits of 50 ms let the loop notice both the deadline and the child's end. The
            // second read, once the child has ended, picks up what it wrote after the first.
            process.waitForReadyRead(50);
            output += process.readAllStandardOutput();
            if (process.state() == QProcess::NotRunning) {
                output += process.readAllStandardOutput();
                break;
            }
        }
        return output.contains(line + '\n');
    }
    int exitStatus(int ms = 10'000)
    {
        EXPECT_TRUE(process.waitForFinished(ms));
        output += process.readAllStandardOutput();
        return process.exitCode();
    }

    QProcess process;
    QByteArray output;
};

// Uses lstat, so a link reports itself and not its target. The result holds the file type as well
// as the permissions, which is why callers mask it or pass it to S_ISSOCK.
mode_t modeOf(const QString &path)
{
    struct stat info{};
    EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
    return info.st_mode;
}

} // namespace

TEST(SingleInstance, ASecondStartActivatesTheFirstAndEnds)
{
    TempDir dir;
    const QString folder = dir.path() + QStringLiteral("/orvane");
    Child first(folder);
    // The second child may start only once the first holds the instance. Started together, either
    // could win the claim.
    ASSERT_TRUE(first.waitForLine("primary")) << first.output.constData();

    // Folder and socket are the user's alone.
    EXPECT_EQ(modeOf(folder) & 0777, 0700u);
    EXPECT_TRUE(S_ISSOCK(modeOf(folder + QStringLiteral("/instance"))));
    // Masks with 077, so group and others must have no access while the owner's bits are left
    // open: 0600 and 0700 would both pass.
    EXPECT_EQ(modeOf(folder + QStringLiteral("/instance")) & 077, 0u);

    Child second(folder);
    EXPECT_EQ(second.exitStatus(), kChildHandedOverStatus) << second.output.constData();
    EXPECT_TRUE(first.waitForLine("activated")) << first.output.constData();
    EXPECT_EQ(first.exitStatus(), kChildActivatedStatus);

    // Once the first has gone, the next start is the one instance again.
    Child third(folder);
    EXPECT_TRUE(third.waitForLine("primary")) << third.output.constData();
}

TEST(SingleInstance, ASocketLeftByAKilledInstanceIsTakenOver)
{
    TempDir dir;
    const QString folder = dir.path() + QStringLiteral("/orvane");
    {
        Child crashed(folder);
        ASSERT_TRUE(crashed.waitForLine("primary"));
        // SIGKILL leaves the child no chance to clean up, so its socket stays on disk with nobody
        // listening. The wait makes sure the process has ended before the next one claims.
        crashed.process.kill();
        crashed.process.waitForFinished(2000);
    }
    ASSERT_TRUE(QFile::exists(folder + QStringLiteral("/instance"))) << "the killed instance left its socket";
    Child next(folder);
    EXPECT_TRUE(next.waitForLine("primary")) << next.output.constData();
}

TEST(SingleInstance, OnlyAnActivationLineActivates)
{
    TempDir dir;
    const QString folder = dir.path() + QStringLiteral("/orvane");
    // This instance lives in the test's own process, so the test can write raw bytes to its socket
    // and count the signals directly.
    SingleInstance instance(folder);
    ASSERT_EQ(instance.claim(), SingleInstance::Claim::primary) << instance.problem().toStdString();
    int activations = 0;
    QObject::connect(&instance, &SingleInstance::activationRequested, [&] { ++activations; });

    // A wrong word, an overlong line, then the right one. Coming last, the right one also shows
    // that the first two did not stop the instance from listening.
    const QByteArray messages[] = {QByteArray("hello\n"), QByteArray(200, 'a') + '\n', QByteArray("activate\n")};
    for (const QByteArray &message : messages) {
        QLocalSocket socket;
        socket.connectToServer(instance.socketPath());
        ASSERT_TRUE(socket.waitForConnected(10000));
        socket.write(message);
        socket.waitForBytesWritten(10000);
        // The instance shares this thread and reads only while the event loop turns, so the loop
        // turns before the socket closes at the end of the round.
        testsupport::turnEventLoop(200);
    }
    EXPECT_TRUE(testsupport::waitUntil([&] { return activations > 0; }, 10000));
    // Gives a late second activation time to arrive, since the count must be exactly one.
    testsupport::turnEventLoop(200);
    EXPECT_EQ(activations, 1);
}

TEST(SingleInstance, AFolderOrSocketNotTheUsersOwnIsRefused)
{
    TempDir dir;
    // A folder open to others is closed again, since it is the user's own.
    const QString open = dir.path() + QStringLiteral("/open");
    ASSERT_TRUE(QDir().mkpath(open));
    ::chmod(QFile::encodeName(open).constData(), 0777);
    SingleInstance opened(open);
    EXPECT_EQ(opened.claim(), SingleInstance::Claim::primary) << opened.problem().toStdString();
    EXPECT_EQ(modeOf(open) & 0777, 0700u);

    // A link in place of the folder, or a plain file in place of the socket,
    // is not followed or removed.
    const QString target = dir.path() + QStringLiteral("/elsewhere");
    ASSERT_TRUE(QDir().mkpath(target));
    const QString link = dir.path() + QStringLiteral("/link");
    ASSERT_TRUE(QFile::link(target, link));
    SingleInstance linked(link);
    EXPECT_EQ(linked.claim(), SingleInstance::Claim::unavailable);
    EXPECT_FALSE(QFile::exists(target + QStringLiteral("/instance")));

    const QString squatted = dir.path() + QStringLiteral("/squatted");
    // The folder gets mode 0700 next, which leaves the plain file as the one thing the claim can
    // object to.
    ASSERT_TRUE(QDir().mkpath(squatted));
    ::chmod(QFile::encodeName(squatted).constData(), 0700);
    QFile plain(squatted + QStringLiteral("/instance"));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    SingleInstance refused(squatted);
    EXPECT_EQ(refused.claim(), SingleInstance::Claim::unavailable);
    EXPECT_TRUE(QFile::exists(plain.fileName())) << "a file that is no socket of ours stays";
}

// One binary serves as both test and child. The application object comes first because the child's
// event loop and the path used to start children both need it.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString childFolder = QString::fromLocal8Bit(qgetenv(kChildFolderVariable));
    if (!childFolder.isEmpty())
        return runChild(childFolder);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
