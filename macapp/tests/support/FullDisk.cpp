/*
 * Reruns a GoogleTest case through unshare and gives the inner copy a tmpfs whose free space can
 * be taken and given back. The outer process first probes whether such a mount works, then starts
 * its own executable with a filter for the one test and its namespace link in the environment. The
 * inner copy sees a different link of its own, which is what lets it construct a SmallDisk. There
 * fill() and release() work through one filler file.
 */
#include "support/FullDisk.h"

#include "support/RunProgram.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace testsupport {

namespace {

// Holds the mount namespace of the test that started the inner copy, which
// the copy compares with its own: a leaked variable never mounts anything in
// the machine's namespace.
const char kParentNamespaceVariable[] = "ORVANE_TEST_PRIVATE_MOUNTS_OF";
const char kFillerName[] = "filler";

// The link's text identifies the namespace, so two processes can be compared by it. readlink adds
// no terminating zero, so the string is built from the returned length. A failure gives an empty
// string, which insidePrivateMounts() takes as not inside.
QString mountNamespace()
{
    char target[128] = {};
    const ssize_t length = ::readlink("/proc/self/ns/mnt", target, sizeof target - 1);
    return length > 0 ? QString::fromLatin1(target, length) : QString();
}

QStringList unshareArguments()
{
    // Root makes the namespace itself; anyone else becomes root of a user
    // namespace of their own first, where a tmpfs may be mounted too.
    QStringList arguments;
    if (::geteuid() != 0)
        arguments << QStringLiteral("-r");
    arguments << QStringLiteral("-m") << QStringLiteral("--propagation") << QStringLiteral("private");
    return arguments;
}

// Tries the real thing: the same unshare arguments run mount on a 4 KiB tmpfs, and only exit code
// 0 counts as available. The probe's mount goes with its namespace, which leaves an empty folder
// for QTemporaryDir to remove.
std::optional<QString> unavailableReason(const QString &unshare)
{
    if (unshare.isEmpty())
        return QStringLiteral("unshare (util-linux) is not installed");
    QTemporaryDir probe(QDir::tempPath() + QStringLiteral("/mount-probe-XXXXXX"));
    if (!probe.isValid())
        return QStringLiteral("no temporary folder for the mount probe");
    const QStringList arguments = unshareArguments() + QStringList{QStringLiteral("mount"), QStringLiteral("-t"),
                                                                    QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                                                    QStringLiteral("size=4k"),
                                                                    QStringLiteral("orvane-probe"), probe.path()};
    const ProgramRun finished = runProgram(unshare, arguments, QProcessEnvironment::systemEnvironment(), 20000);
    if (finished.exitCode != 0)
        return QStringLiteral("this machine does not let a test mount a tmpfs in a private mount namespace "
                              "(unshare %1): %2")
            .arg(arguments.join(QLatin1Char(' ')), finished.output.trimmed());
    return std::nullopt;
}

} // namespace

bool insidePrivateMounts()
{
    const QString parent = qEnvironmentVariable(kParentNamespaceVariable);
    const QString own = mountNamespace();
    return !parent.isEmpty() && !own.isEmpty() && parent != own;
}

PrivateMountsRun runCurrentTestInsidePrivateMounts(int timeoutMs)
{
    PrivateMountsRun result;
    const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
    result.skipReason = unavailableReason(unshare);
    // On this early return passed stays false, so a caller has to look at skipReason first.
    if (result.skipReason)
        return result;

    const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
    // For TEST(Area, AWriteOnAFullDisk) the filter is Area.AWriteOnAFullDisk, so the inner run
    // holds just this test.
    const QString filter = QString::fromUtf8(test->test_suite_name()) + QLatin1Char('.') +
                           QString::fromUtf8(test->name());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kParentNamespaceVariable), mountNamespace());
    // Resolved in this process, because the same link read by unshare would name unshare itself.
    const QString self = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
    const ProgramRun finished = runProgram(
        unshare, unshareArguments() + QStringList{self, QStringLiteral("--gtest_filter=") + filter}, environment,
        timeoutMs);
    result.output = finished.output;
    result.passed = finished.exitCode == 0;
    // GoogleTest exits with 0 for a skipped test too, so the skip has to be found in the output or
    // it would count as a pass.
    if (result.passed && finished.output.contains(QStringLiteral("[  SKIPPED ]")))
        result.skipReason = QStringLiteral("skipped inside the private mount namespace:\n") + finished.output;
    return result;
}

SmallDisk::SmallDisk(qint64 bytes)
{
    // Mounting in the machine's own namespace would outlive a killed test.
    if (!insidePrivateMounts())
        throw std::logic_error("SmallDisk mounts only inside ORVANE_RUN_INSIDE_PRIVATE_MOUNTS()");
    // mkdtemp replaces the six X characters in place, so this array holds the real folder name
    // afterwards.
    QByteArray folder = QFile::encodeName(QDir::tempPath() + QStringLiteral("/small-disk-XXXXXX"));
    if (!::mkdtemp(folder.data()))
        throw std::runtime_error(std::string("could not make the small disk's folder: ") + std::strerror(errno));
    const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0755";
    if (::mount("orvane-small-disk", folder.constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData()) != 0) {
        // Saved because rmdir may change errno. The folder is removed here since no destructor
        // runs for an object whose constructor throws.
        const int error = errno;
        ::rmdir(folder.constData());
        throw std::runtime_error(std::string("could not mount the small disk: ") + std::strerror(error));
    }
    m_path = QFile::decodeName(folder);
}

// Detaching works even while a file on the disk is still open. It has to come before rmdir, which
// cannot remove a mount point.
SmallDisk::~SmallDisk()
{
    const QByteArray folder = QFile::encodeName(m_path);
    ::umount2(folder.constData(), MNT_DETACH);
    ::rmdir(folder.constData());
}

QString SmallDisk::filePath(const QString &relative) const
{
    return m_path + QLatin1Char('/') + relative;
}

void SmallDisk::fill()
{
    const QByteArray filler = QFile::encodeName(filePath(QString::fromLatin1(kFillerName)));
    const int fd = ::open(filler.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error(std::string("could not make the filler: ") + std::strerror(errno));
    // Whole pages first, then single bytes for whatever a page left over.
    static const char block[4096] = {};
    // Each pass writes until write fails. The last one asks for a single byte, so its failure
    // shows that not even one more byte fits.
    for (const size_t size : {sizeof block, size_t(1)}) {
        while (::write(fd, block, size) > 0) {
        }
    }
    // The error of the last one-byte write, saved before close can change it.
    const int error = errno;
    ::close(fd);
    struct statvfs info {};
    // Any other write error, or blocks still available, means the disk is not full, and a test
    // that expects ENOSPC would prove nothing.
    if (error != ENOSPC || ::statvfs(QFile::encodeName(m_path).constData(), &info) != 0 || info.f_bavail != 0)
        throw std::runtime_error("the small disk did not fill up");
}

// The room comes back at once because fill() closed its descriptor; a deleted file that is still
// open keeps its space.
void SmallDisk::release()
{
    ::unlink(QFile::encodeName(filePath(QString::fromLatin1(kFillerName))).constData());
}

QStringList SmallDisk::entries() const
{
    QStringList found;
    QDirIterator it(m_path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    const QDir top(m_path);
    while (it.hasNext()) {
        // Only a filler at the top is left out: the relative path sub/filler does not match and is
        // listed.
        const QString relative = top.relativeFilePath(it.next());
        if (relative != QLatin1String(kFillerName))
            found.append(relative);
    }
    found.sort();
    return found;
}

} // namespace testsupport
