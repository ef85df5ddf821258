/*
 * Talks HTTP/1.1 over IPv4 loopback sockets. httpGet and httpPost build the request text for
 * sendRaw, which connects through connectLoopback, writes the request, gathers bytes until the
 * close or the deadline, and only then splits them into head, body and status. Both ask for
 * Connection: close because sendRaw does not look for the end of an answer in its content: on a
 * connection left open it waits out its full time.
 */
#include "tests/support/http_client.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelvane::test {

namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// The body of a chunked answer, its chunks joined.
std::string unchunked(const std::string& body) {
    // For "4\r\nWiki\r\n0\r\n\r\n" the first size line ends at 1, "Wiki" is taken from 3, and at
    // moves to 1 + 2 + 4 + 2 = 9, the closing 0.
    std::string out;
    std::size_t at = 0;
    while (at < body.size()) {
        const std::size_t lineEnd = body.find("\r\n", at);
        if (lineEnd == std::string::npos) {
            break;
        }
        // Parsing stops at the first character that is no hex digit, so a chunk extension after
        // the size is ignored.
        const std::size_t size = std::stoul(body.substr(at, lineEnd - at), nullptr, 16);
        if (size == 0) {
            break;
        }
        out += body.substr(lineEnd + 2, size);
        at = lineEnd + 2 + size + 2;
    }
    return out;
}

} // namespace

int connectLoopback(std::uint16_t port, const std::string& from) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(port);
    // Port 0 leaves the client's port to the kernel; inet_pton replaces the address alone.
    sockaddr_in source = loopback(0);
    const bool bound = from.empty() ||
                       (::inet_pton(AF_INET, from.c_str(), &source.sin_addr) == 1 &&
                        ::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) == 0);
    if (fd < 0 || !bound ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // waitForListener calls this repeatedly, so a failed attempt must not leave its descriptor
        // open.
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    return fd;
}

HttpReply sendRaw(std::uint16_t port, const std::string& request, std::chrono::milliseconds wait,
                  const std::string& from) {
    HttpReply reply;
    const int fd = connectLoopback(port, from);
    if (fd < 0) {
        return reply;
    }
    std::size_t sent = 0;
    while (sent < request.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error instead of a SIGPIPE that would end the test.
        const ssize_t put = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (put <= 0) {
            break; // the server may close early on an oversized request; read what it said
        }
        sent += static_cast<std::size_t>(put);
    }
    std::string data;
    // Fixed once, after sending, so a server that trickles bytes cannot stretch the wait.
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              until - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            break;
        }
        pollfd watched{fd, POLLIN, 0};
        if (::poll(&watched, 1, static_cast<int>(left)) <= 0) {
            break;
        }
        char buffer[65536];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        // Zero is an orderly close, a negative result an error such as a reset; both are reported
        // as closed.
        if (got <= 0) {
            reply.closed = true;
            break;
        }
        data.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    const std::size_t end = data.find("\r\n\r\n");
    // Without a blank line end is npos, and everything received becomes the head.
    reply.head = data.substr(0, end);
    reply.body = end == std::string::npos ? std::string() : data.substr(end + 4);
    // Field names may come in any case; searching a copy keeps reply.head as received.
    std::string lowerHead = reply.head;
    std::transform(lowerHead.begin(), lowerHead.end(), lowerHead.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lowerHead.find("transfer-encoding: chunked") != std::string::npos) {
        reply.body = unchunked(reply.body);
    }
    // "HTTP/1.1 " is 9 characters, so the three-digit code fills positions 9 to 11 and needs 12
    // bytes.
    if (data.rfind("HTTP/1.1 ", 0) == 0 && data.size() >= 12) {
        reply.status = std::stoi(data.substr(9, 3));
    }
    return reply;
}

HttpReply httpGet(std::uint16_t port, const std::string& target) {
    return sendRaw(port,
                   "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

HttpReply httpPost(std::uint16_t port, const std::string& target, const std::string& body) {
    return sendRaw(port, "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

std::string urlEncoded(const std::string& text) {
    std::string out;
    // unsigned char keeps bytes above 127 non-negative for isalnum and %02X: UTF-8 "é" becomes
    // %C3%A9.
    for (const unsigned char c : text) {
        if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            out += escaped;
        }
    }
    return out;
}

bool waitForListener(std::uint16_t port, std::chrono::milliseconds patience) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < until) {
        const int fd = connectLoopback(port);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        // A refused connection returns at once, so the pause keeps this from spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::uint16_t freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Binding to port 0 lets the kernel choose; getsockname reads the choice back. A returned 0
    // means failure.
    sockaddr_in address = loopback(0);
    socklen_t size = sizeof address;
    std::uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return port;
}

} // namespace kelvane::test
