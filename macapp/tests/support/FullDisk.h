#pragma once
// Writes on a full disk without filling any disk of the machine: the test
// runs itself again inside a private mount namespace (`unshare -m` as root,
// `unshare -rm` otherwise), where it mounts a small tmpfs and fills it to
// the last byte. The mount goes with the namespace when the test ends,
// however it ends.
//
//   TEST(Area, AWriteOnAFullDisk)
//   {
//       ORVANE_RUN_INSIDE_PRIVATE_MOUNTS();
//       testsupport::SmallDisk disk;
//       ... write the old file, disk.fill(), write again, check ...
//   }
//
// A machine that refuses the namespace or the mount skips such a test with
// the reason.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace testsupport {

// True in the copy of the test that runs inside its private namespace.
bool insidePrivateMounts();

struct PrivateMountsRun {
    // Set when the machine cannot make the namespace or mount a tmpfs in it.
    std::optional<QString> skipReason;
    bool passed = false;
    QString output; // the inner run's standard output and error
};

// Runs the current GoogleTest case again inside a private mount namespace
// and waits for it (at most `timeoutMs`).
PrivateMountsRun runCurrentTestInsidePrivateMounts(int timeoutMs = 100'000);

// A tmpfs of about `bytes` (whole pages) at a fresh folder of the temporary
// folder; mounted only inside the private namespace (it throws elsewhere),
// unmounted when it goes.
class SmallDisk {
public:
    explicit SmallDisk(qint64 bytes = 256 * 1024);
    ~SmallDisk();
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;

    const QString &path() const { return m_path; }
    QString filePath(const QString &relative) const;

    // Takes every free byte with the file "filler" (and nothing else), so
    // the next write that needs room fails with ENOSPC; release() gives the
    // room back.
    void fill();
    void release();

    // Every entry below the disk's top, hidden ones included, as paths
    // relative to it, sorted; the filler is left out.
    QStringList entries() const;

private:
    QString m_path;
};

} // namespace testsupport

// Runs the rest of the test inside a private mount namespace: outside it,
// the test's copy inside gives this test's result (or its skip) and the
// test returns.
#define ORVANE_RUN_INSIDE_PRIVATE_MOUNTS()                                                                        \
    do {                                                                                                          \
        if (!::testsupport::insidePrivateMounts()) {                                                              \
            const ::testsupport::PrivateMountsRun inner_ = ::testsupport::runCurrentTestInsidePrivateMounts();    \
            if (inner_.skipReason)                                                                                \
                GTEST_SKIP() << inner_.skipReason->toStdString();                                                 \
            ASSERT_TRUE(inner_.passed) << "inside the private mount namespace:\n" << inner_.output.toStdString(); \
            return;                                                                                               \
        }                                                                                                         \
    } while (false)
