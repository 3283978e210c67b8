#include "Platform/NetlinkPathWatch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

std::unique_ptr<NetlinkPathWatch> NetlinkPathWatch::start(std::function<void()> handler)
{
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0)
        return nullptr;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<NetlinkPathWatch>(new NetlinkPathWatch(fd, std::move(handler)));
}

NetlinkPathWatch::NetlinkPathWatch(int fd, std::function<void()> handler)
    : m_fd(fd), m_handler(std::move(handler)),
      m_notifier(std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read))
{
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] { drain(); });
}

NetlinkPathWatch::~NetlinkPathWatch()
{
    // The watch may end from inside its own handler, while the notifier is
    // still emitting: it stops listening now and goes when the loop is back.
    m_notifier->setEnabled(false);
    m_notifier.release()->deleteLater();
    ::close(m_fd);
}

void NetlinkPathWatch::drain()
{
    // A burst (an interface coming up brings a link and an address message)
    // is one change. An overrun (ENOBUFS) lost messages, which is a change too.
    bool changed = false;
    char buffer[8192];
    for (;;) {
        const ssize_t received = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (received > 0) {
            changed = true;
            continue;
        }
        if (received < 0 && errno == EINTR)
            continue;
        if (received < 0 && errno == ENOBUFS) {
            changed = true;
            continue;
        }
        break;
    }
    // The handler may end this watch, so nothing of it is touched afterwards.
    if (changed && m_handler)
        m_handler();
}
