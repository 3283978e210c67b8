#pragma once
// Changes of the system's network links and IPv4 addresses, from rtnetlink
// (RTMGRP_LINK and RTMGRP_IPV4_IFADDR), read on the event loop. The handler
// runs once per batch of messages that arrive together; their contents are
// not looked at.

#include "Foundation/WiFiInterfaceInspecting.h"

#include <QSocketNotifier>

#include <functional>
#include <memory>

class NetlinkPathWatch final : public WiFiPathWatch {
public:
    // None when the netlink socket cannot be opened or bound.
    static std::unique_ptr<NetlinkPathWatch> start(std::function<void()> handler);
    ~NetlinkPathWatch() override;

private:
    NetlinkPathWatch(int fd, std::function<void()> handler);
    void drain();

    int m_fd;
    std::function<void()> m_handler;
    std::unique_ptr<QSocketNotifier> m_notifier;
};
