#include "publish/mqtt_wait.h"

#include "serial/wide_text_win32.h"

#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

namespace kelvane::publish {

// Windows has no descriptor that both an event and a socket wait can share in one poll, so the
// wake-up is a UDP socket bound to the loopback address that sends a byte to itself: WSAPoll then
// waits on it and on the broker's socket alike. libmosquitto's initialisation (mosquitto_lib_init)
// has started Winsock before the publisher makes one.
struct MqttWait::Handles {
    SOCKET wake = INVALID_SOCKET;
    sockaddr_in address{};
};

MqttWait::MqttWait(std::string& error) : handles_(new Handles) {
    Handles& h = *handles_;
    h.wake = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    h.address.sin_family = AF_INET;
    h.address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof h.address;
    u_long nonBlocking = 1;
    if (h.wake == INVALID_SOCKET ||
        ::bind(h.wake, reinterpret_cast<const sockaddr*>(&h.address), sizeof h.address) != 0 ||
        ::getsockname(h.wake, reinterpret_cast<sockaddr*>(&h.address), &size) != 0 ||
        ::ioctlsocket(h.wake, FIONBIO, &nonBlocking) != 0) {
        error = "cannot set up the MQTT client: Winsock error " + std::to_string(WSAGetLastError());
        if (h.wake != INVALID_SOCKET) {
            ::closesocket(h.wake);
            h.wake = INVALID_SOCKET;
        }
    }
}

MqttWait::~MqttWait() {
    if (handles_->wake != INVALID_SOCKET) {
        ::closesocket(handles_->wake);
    }
    delete handles_;
}

bool MqttWait::ready() const {
    return handles_->wake != INVALID_SOCKET;
}

void MqttWait::wake() {
    const char one = 1;
    ::sendto(handles_->wake, &one, 1, 0, reinterpret_cast<const sockaddr*>(&handles_->address),
             sizeof handles_->address);
}

SocketReady MqttWait::wait(int socket, bool wantOutput, int timeoutMs) {
    WSAPOLLFD fds[2] = {{handles_->wake, POLLRDNORM, 0},
                        {static_cast<SOCKET>(socket),
                         static_cast<SHORT>(POLLRDNORM | (wantOutput ? POLLWRNORM : 0)), 0}};
    ::WSAPoll(fds, socket >= 0 ? 2 : 1, timeoutMs);
    if ((fds[0].revents & POLLRDNORM) != 0) {
        char drained[64];
        while (::recv(handles_->wake, drained, sizeof drained, 0) > 0) {
        }
    }
    if (socket < 0) {
        return {};
    }
    return {(fds[1].revents & (POLLRDNORM | POLLHUP | POLLERR)) != 0,
            (fds[1].revents & POLLWRNORM) != 0,
            (fds[1].revents & (POLLHUP | POLLERR)) != 0};
}

std::string refusedConnectText(int error) {
    return error == WSAECONNREFUSED || error == WSAECONNRESET ? "Connection refused"
                                                               : std::string();
}

std::string machineName() {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) {
        host[0] = '\0';
    }
    return host;
}

long processId() {
    return static_cast<long>(GetCurrentProcessId());
}

void nameThisThread(const char*) {
    // Thread names on Windows are for debuggers only; nothing here reads them.
}

std::string closedUnanswered(int socket) {
    char byte = 0;
    const int got = recv(static_cast<SOCKET>(socket), &byte, 1, MSG_PEEK);
    const int failure = got < 0 ? WSAGetLastError() : 0;
    if (got > 0 || failure == WSAEWOULDBLOCK || failure == WSAEINTR) {
        return {};
    }
    return failure != 0 ? kelvane::systemErrorText(static_cast<DWORD>(failure))
                        : std::string("the connection was refused, or closed before any answer");
}

} // namespace kelvane::publish
