/*
 * Runs the current executable again under `unshare -rn` and lets that copy change IPv4 addresses
 * on its own loopback interface. unavailableReason() tries the same command with a harmless
 * program, and runSelfInside() marks the copy through an environment variable. In the copy,
 * inside() checks the mark and the interface list before a change is sent. Each change is one
 * rtnetlink request, and the kernel's acknowledgement decides the result.
 */
#include "support/PrivateNetworkNamespace.h"

#include "support/RunProgram.h"

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace privatenetns {

namespace {

const char kInsideVariable[] = "ORVANE_TEST_PRIVATE_NETNS";

QString unshareProgram()
{
    return QStandardPaths::findExecutable(QStringLiteral("unshare"));
}

QString selfExecutable()
{
    // Resolved here, in the calling process: handed over unresolved, the link would name unshare
    // itself once that runs.
    return QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
}

bool changeLoopbackAddress(int type, const QString &address, int prefixLength)
{
    // Checked before a socket is opened, so outside the namespace no request leaves the process.
    if (!inside())
        return false;
    in_addr ipv4{};
    if (::inet_pton(AF_INET, address.toLatin1().constData(), &ipv4) != 1)
        return false;
    const unsigned loopback = ::if_nametoindex("lo");
    if (loopback == 0)
        return false;

    // The kernel reads header, message and attributes as one block, so they have to lie one after
    // the other.
    struct {
        nlmsghdr header;
        ifaddrmsg message;
        char attributes[64];
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
    request.header.nlmsg_type = quint16(type);
    // With NLM_F_EXCL, adding an address that is already there fails instead of passing unnoticed.
    // A removal needs neither extra flag.
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (type == RTM_NEWADDR ? NLM_F_CREATE | NLM_F_EXCL : 0);
    request.header.nlmsg_seq = 1;
    request.message.ifa_family = AF_INET;
    request.message.ifa_prefixlen = quint8(prefixLength);
    request.message.ifa_scope = RT_SCOPE_HOST;
    request.message.ifa_index = loopback;
    // nlmsg_len doubles as the write position: 24 bytes for header and message, then 8 per
    // attribute, so it goes from 24 to 32 to 40, within the 64 bytes reserved. Both attributes
    // carry the same address, as loopback has no separate peer.
    for (const unsigned short attribute : {IFA_LOCAL, IFA_ADDRESS}) {
        auto *rta = reinterpret_cast<rtattr *>(reinterpret_cast<char *>(&request) +
                                               NLMSG_ALIGN(request.header.nlmsg_len));
        rta->rta_type = attribute;
        rta->rta_len = RTA_LENGTH(sizeof ipv4);
        std::memcpy(RTA_DATA(rta), &ipv4, sizeof ipv4);
        request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_LENGTH(sizeof ipv4);
    }

    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return false;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    bool ok = ::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr *>(&kernel),
                       sizeof kernel) == ssize_t(request.header.nlmsg_len);
    if (ok) {
        char answer[1024];
        const ssize_t received = ::recv(fd, answer, sizeof answer, 0);
        const auto *header = reinterpret_cast<const nlmsghdr *>(answer);
        // The length is tested first, so a short or failed receive is not interpreted. An
        // acknowledgement is an NLMSG_ERROR message with error 0; a refusal carries a negative
        // errno.
        ok = received >= ssize_t(NLMSG_LENGTH(sizeof(nlmsgerr))) && header->nlmsg_type == NLMSG_ERROR &&
             static_cast<const nlmsgerr *>(NLMSG_DATA(header))->error == 0;
    }
    ::close(fd);
    return ok;
}

} // namespace

bool inside()
{
    if (qEnvironmentVariable(kInsideVariable) != QLatin1String("1"))
        return false;
    // A fresh network namespace has its loopback interface and nothing else;
    // anything more means the variable leaked into a real machine's process.
    struct if_nameindex *interfaces = ::if_nameindex();
    if (!interfaces)
        return false;
    int count = 0;
    bool onlyLoopback = true;
    for (const struct if_nameindex *entry = interfaces; entry->if_index != 0; ++entry) {
        ++count;
        onlyLoopback = onlyLoopback && std::strcmp(entry->if_name, "lo") == 0;
    }
    ::if_freenameindex(interfaces);
    // `lo` alone gives true and `lo` beside a second interface false. The count also rules out an
    // empty list, for which onlyLoopback would still be true.
    return count == 1 && onlyLoopback;
}

std::optional<QString> unavailableReason()
{
    const QString unshare = unshareProgram();
    if (unshare.isEmpty())
        return QStringLiteral("unshare (util-linux) is not installed");
    QProcess probe;
    probe.setProcessChannelMode(QProcess::MergedChannels);
    probe.start(unshare, {QStringLiteral("-rn"), QStringLiteral("true")});
    // The exit status is tested before the code, which means nothing after a crash.
    if (!probe.waitForFinished(10000) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0)
        return QStringLiteral("this machine refuses a private user and network namespace (unshare -rn): ") +
               QString::fromLocal8Bit(probe.readAll()).trimmed();
    return std::nullopt;
}

Run runSelfInside(const QStringList &arguments, int timeoutMs)
{
    // The mark goes into a copy of the environment, so inside() stays false in this process.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kInsideVariable), QStringLiteral("1"));
    // A time-out or crash comes back as exit code -1 from runProgram().
    const testsupport::ProgramRun inside = testsupport::runProgram(
        unshareProgram(), QStringList{QStringLiteral("-rn"), selfExecutable()} + arguments, environment, timeoutMs);
    return {inside.exitCode, inside.output};
}

bool addLoopbackAddress(const QString &address, int prefixLength)
{
    return changeLoopbackAddress(RTM_NEWADDR, address, prefixLength);
}

bool removeLoopbackAddress(const QString &address, int prefixLength)
{
    return changeLoopbackAddress(RTM_DELADDR, address, prefixLength);
}

} // namespace privatenetns
