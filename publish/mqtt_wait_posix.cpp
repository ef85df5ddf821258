/*
 * Blocks a thread in one poll over the broker's socket and an eventfd, so that a wake from another
 * thread ends the wait. The constructor creates the eventfd and the destructor closes it; in
 * between, wake writes to it and wait drains it. A socket that wait reports as hung up can go to
 * closedUnanswered for the reason.
 */
#include "publish/mqtt_wait.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelvane::publish {

struct MqttWait::Handles {
    int wakeFd = -1;
};

MqttWait::MqttWait(std::string& error) : handles_(new Handles) {
    handles_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (handles_->wakeFd < 0) {
        error = std::string("cannot set up the MQTT client: ") + std::strerror(errno);
    }
}

MqttWait::~MqttWait() {
    if (handles_->wakeFd >= 0) {
        ::close(handles_->wakeFd);
    }
    delete handles_;
}

bool MqttWait::ready() const {
    return handles_->wakeFd >= 0;
}

void MqttWait::wake() {
    const std::uint64_t one = 1;
    // Being non-blocking, the write fails instead of stalling when the counter is full, and the
    // descriptor is readable then anyway.
    [[maybe_unused]] const ssize_t ignored = ::write(handles_->wakeFd, &one, sizeof one);
}

SocketReady MqttWait::wait(int socket, bool wantOutput, int timeoutMs) {
    pollfd fds[2] = {{handles_->wakeFd, POLLIN, 0},
                     {socket, static_cast<short>(POLLIN | (wantOutput ? POLLOUT : 0)), 0}};
    ::poll(fds, socket >= 0 ? 2 : 1, timeoutMs);
    if ((fds[0].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        // One read sets the counter back to 0, so three wakes before a wait end one wait, not
        // three. Left unread, it would end each later wait at once.
        [[maybe_unused]] const ssize_t ignored = ::read(handles_->wakeFd, &count, sizeof count);
    }
    if (socket < 0) {
        return {};
    }
    return {(fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0, (fds[1].revents & POLLOUT) != 0,
            (fds[1].revents & (POLLHUP | POLLERR)) != 0};
}

std::string refusedConnectText(int error) {
    return error == ECONNREFUSED ? std::strerror(error) : std::string();
}

std::string machineName() {
    char host[256] = {};
    // The last byte stays zero, since a truncated name need not be terminated.
    if (gethostname(host, sizeof host - 1) != 0) {
        host[0] = '\0';
    }
    return host;
}

long processId() {
    return static_cast<long>(getpid());
}

void nameThisThread(const char* name) {
    pthread_setname_np(pthread_self(), name);
}

std::string closedUnanswered(int socket) {
    char byte = 0;
    // Peeking leaves the byte for the real reader. A result of 0 is an orderly close, for which
    // SO_ERROR is asked below.
    const ssize_t got = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) {
        return {};
    }
    int failure = 0;
    socklen_t size = sizeof failure;
    if (got < 0) {
        failure = errno;
    } else if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &failure, &size) != 0) {
        failure = 0;
    }
    return failure != 0 ? std::string(std::strerror(failure))
                        : std::string("the connection was refused, or closed before any answer");
}

} // namespace kelvane::publish
