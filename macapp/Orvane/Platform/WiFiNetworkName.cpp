/*
 * Looks up an interface's SSID with one nl80211 request over generic netlink. wifiNetworkName()
 * turns the interface name into an index, connects a socket, resolves the nl80211 family, sends
 * the request and receives until a callback marks the exchange as done. The callbacks share one
 * Exchange on that function's stack: onValid() stores the SSID, while onFinished() and onError()
 * end the wait. The caller gets no name both on failure and when no network is joined, and cannot
 * tell the two apart.
 */
#include "Platform/WiFiNetworkName.h"

#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/netlink.h>

#include <linux/nl80211.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <memory>

namespace {

constexpr int kReplyTimeoutMs = 1000;
// Bounds the wait when messages keep coming but none of them ends the exchange.
constexpr int kMaxReceiveRounds = 4;

struct Exchange {
    std::optional<QByteArray> ssid;
    bool done = false;
};

int onValid(nl_msg *message, void *context)
{
    auto *exchange = static_cast<Exchange *>(context);
    // nla_parse() uses the attribute type as index, up to and including the maximum, hence the
    // extra slot. A null slot means that the attribute was not sent.
    nlattr *attributes[NL80211_ATTR_MAX + 1] = {};
    auto *header = static_cast<genlmsghdr *>(nlmsg_data(nlmsg_hdr(message)));
    if (nla_parse(attributes, NL80211_ATTR_MAX, genlmsg_attrdata(header, 0), genlmsg_attrlen(header, 0), nullptr) == 0 &&
        attributes[NL80211_ATTR_SSID]) {
        // An SSID is raw bytes without a terminator and may even contain a zero, so its length
        // comes from the attribute.
        exchange->ssid = QByteArray(static_cast<const char *>(nla_data(attributes[NL80211_ATTR_SSID])),
                                    nla_len(attributes[NL80211_ATTR_SSID]));
    }
    // Carries on to the acknowledgement, which is what sets `done`.
    return NL_OK;
}

int onFinished(nl_msg *, void *context)
{
    static_cast<Exchange *>(context)->done = true;
    return NL_STOP;
}

// The kernel's error code is dropped; the exchange just ends without an SSID.
int onError(sockaddr_nl *, nlmsgerr *, void *context)
{
    static_cast<Exchange *>(context)->done = true;
    return NL_STOP;
}

struct SocketDeleter {
    void operator()(nl_sock *socket) const { nl_socket_free(socket); }
};
struct MessageDeleter {
    void operator()(nl_msg *message) const { nlmsg_free(message); }
};
struct CallbackDeleter {
    void operator()(nl_cb *callbacks) const { nl_cb_put(callbacks); }
};

} // namespace

std::optional<QString> wifiNetworkName(const QString &interfaceName)
{
    // Zero is no valid interface index; it means that no interface has this name.
    const unsigned index = ::if_nametoindex(interfaceName.toLocal8Bit().constData());
    if (index == 0)
        return std::nullopt;
    const std::unique_ptr<nl_sock, SocketDeleter> socket(nl_socket_alloc());
    if (!socket || genl_connect(socket.get()) != 0)
        return std::nullopt;
    // Set before the family is resolved, so that exchange is limited too. 1000 ms becomes 1 s and
    // 0 µs; 1500 ms would become 1 s and 500000 µs.
    timeval timeout{kReplyTimeoutMs / 1000, (kReplyTimeoutMs % 1000) * 1000};
    (void)::setsockopt(nl_socket_get_fd(socket.get()), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const int family = genl_ctrl_resolve(socket.get(), "nl80211");
    if (family < 0)
        return std::nullopt;

    const std::unique_ptr<nl_msg, MessageDeleter> message(nlmsg_alloc());
    // The flags can stay 0, because nl_send_auto() adds the request flag and, by default, asks for
    // the acknowledgement that onFinished() waits for.
    if (!message ||
        !genlmsg_put(message.get(), NL_AUTO_PORT, NL_AUTO_SEQ, family, 0, 0, NL80211_CMD_GET_INTERFACE, 0) ||
        nla_put_u32(message.get(), NL80211_ATTR_IFINDEX, index) != 0)
        return std::nullopt;

    Exchange exchange;
    const std::unique_ptr<nl_cb, CallbackDeleter> callbacks(nl_cb_alloc(NL_CB_DEFAULT));
    if (!callbacks)
        return std::nullopt;
    nl_cb_set(callbacks.get(), NL_CB_VALID, NL_CB_CUSTOM, onValid, &exchange);
    nl_cb_set(callbacks.get(), NL_CB_ACK, NL_CB_CUSTOM, onFinished, &exchange);
    nl_cb_set(callbacks.get(), NL_CB_FINISH, NL_CB_CUSTOM, onFinished, &exchange);
    nl_cb_err(callbacks.get(), NL_CB_CUSTOM, onError, &exchange);
    if (nl_send_auto(socket.get(), message.get()) < 0)
        return std::nullopt;
    // The reply and its acknowledgement; a time-out or a broken socket ends
    // the wait with what has come.
    for (int round = 0; round < kMaxReceiveRounds && !exchange.done; ++round) {
        if (nl_recvmsgs(socket.get(), callbacks.get()) < 0)
            break;
    }
    if (!exchange.ssid)
        return std::nullopt;
    // Bytes that are not valid UTF-8 become replacement characters. A name made only of spaces is
    // empty after trimming and counts as none.
    const QString ssid = QString::fromUtf8(*exchange.ssid).trimmed();
    if (ssid.isEmpty())
        return std::nullopt;
    return ssid;
}
