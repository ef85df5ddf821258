// Which connections the HTTP server holds open, so that no client shuts out another: the cap on
// open connections is shared out among the client addresses (each may hold a share of it), and
// when the cap or an address's share is reached, a connection that waits for a request is
// closed to make room (first one that never sent a request, then one kept alive between
// requests) before a newcomer is refused. A client from another address is so always answered,
// whatever idle connections one address opens; only connections that are busy with a request
// (each bounded by the server's deadlines) can fill the table.
//
// Portable bookkeeping only: the server calls it from its threads (it locks), and closing an
// evicted connection is the connection's own business (Evictable::evict).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kelvane::http {

// A connection that can be told to close because it waits while another needs its place.
class Evictable {
  public:
    virtual ~Evictable() = default;
    // Called from any thread; the connection closes if it is still waiting for a request.
    virtual void evict() = 0;
};

// What one address may hold at most of a cap: a quarter, and never fewer than a browser opens
// at once (kLeastAddressShare, or the whole cap when it is smaller).
inline constexpr std::uint32_t kLeastAddressShare = 8;
std::uint32_t addressShare(std::uint32_t capacity);

class ConnectionTable {
  public:
    using Id = std::uint64_t;

    ConnectionTable(std::uint32_t capacity, std::uint32_t perAddress);

    struct Opened {
        Id id = 0; // 0: refused (the table is full of connections busy with a request)
        // A waiting connection that gave up its place for this one: to be told to close.
        std::shared_ptr<Evictable> evicted;
    };
    // A new connection from client. Until attach, it is busy (it cannot be evicted).
    Opened open(std::string_view client);
    // The connection object behind id, waiting for its first request from now on.
    void attach(Id id, std::weak_ptr<Evictable> connection);
    // The connection waits for a request (waiting) or is busy with one. served: it has sent a
    // request already (a kept-alive connection), which is evicted after those that have not.
    void setWaiting(Id id, bool waiting, bool served);
    // The connection has ended; nothing for an evicted one (its place was taken already).
    void close(Id id);

    std::uint32_t openCount() const;

  private:
    struct Entry {
        std::string client;
        std::weak_ptr<Evictable> connection;
        bool waiting = false;
        bool served = false;
        std::uint64_t waitingSince = 0; // a sequence number: smaller waited longer
    };
    // The waiting connection to evict, among those of client (or all, when client is empty);
    // end() when none waits.
    std::map<Id, Entry>::iterator victim(std::string_view client);

    std::uint32_t capacity_;
    std::uint32_t perAddress_;
    mutable std::mutex mutex_;
    std::map<Id, Entry> entries_;
    std::map<std::string, std::uint32_t, std::less<>> perClient_;
    Id nextId_ = 1;
    std::uint64_t sequence_ = 0;
};

} // namespace kelvane::http
