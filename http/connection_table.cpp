/*
 * Keeps one entry per open connection and a count per client address, both changed together under
 * one mutex. A connection enters through open, becomes evictable at attach, moves between busy and
 * waiting through setWaiting, and leaves through close or by losing its place to a newcomer in
 * open. Ids tie these calls together, and a call with an id no longer in the table changes
 * nothing.
 */
#include "http/connection_table.h"

#include <algorithm>
#include <tuple>

namespace kelvane::http {

std::uint32_t addressShare(std::uint32_t capacity) {
    // A capacity of 100 gives 25, 20 gives 8 (a quarter would be 5), and 4 gives 4.
    return std::max(capacity / 4, std::min<std::uint32_t>(capacity, kLeastAddressShare));
}

ConnectionTable::ConnectionTable(std::uint32_t capacity, std::uint32_t perAddress)
    : capacity_(std::max<std::uint32_t>(capacity, 1)),
      perAddress_(std::clamp<std::uint32_t>(perAddress, 1, std::max<std::uint32_t>(capacity, 1))) {}

// The caller holds mutex_, and the iterator is good only until that entry is erased.
std::map<ConnectionTable::Id, ConnectionTable::Entry>::iterator
ConnectionTable::victim(std::string_view client) {
    auto best = entries_.end();
    // Never served before served, then the address holding the most, then the longest waiting.
    const auto rank = [this](const Entry& entry) {
        const auto held = perClient_.find(entry.client);
        const std::uint32_t count = held == perClient_.end() ? 0 : held->second;
        // The smallest tuple is evicted: false sorts before true, and ~count turns the order
        // round, so an address holding 5 comes before one holding 2.
        return std::make_tuple(entry.served, ~count, entry.waitingSince);
    };
    for (auto at = entries_.begin(); at != entries_.end(); ++at) {
        const Entry& entry = at->second;
        if (!entry.waiting || (!client.empty() && entry.client != client)) {
            continue;
        }
        if (best == entries_.end() || rank(entry) < rank(best->second)) {
            best = at;
        }
    }
    return best;
}

ConnectionTable::Opened ConnectionTable::open(std::string_view client) {
    Opened opened;
    const std::lock_guard lock(mutex_);
    const auto held = perClient_.find(client);
    const std::uint32_t ofClient = held == perClient_.end() ? 0 : held->second;
    auto evicted = entries_.end();
    // The address's own share is tested first, so a client at its share gives up one of its own
    // connections, even when the table is full too.
    if (ofClient >= perAddress_) {
        evicted = victim(client);
    } else if (entries_.size() >= capacity_) {
        evicted = victim({});
    }
    const bool full = ofClient >= perAddress_ || entries_.size() >= capacity_;
    if (full && evicted == entries_.end()) {
        return opened;
    }
    if (evicted != entries_.end()) {
        // This is null when the connection object is already gone; its place is freed all the
        // same.
        opened.evicted = evicted->second.connection.lock();
        if (const auto count = perClient_.find(evicted->second.client);
            count != perClient_.end() && --count->second == 0) {
            perClient_.erase(count);
        }
        entries_.erase(evicted);
    }
    // Ids are not reused, so a late close of an evicted connection cannot hit its successor.
    opened.id = nextId_++;
    entries_.emplace(opened.id, Entry{std::string(client), {}, false, false, 0});
    ++perClient_[std::string(client)];
    return opened;
}

void ConnectionTable::attach(Id id, std::weak_ptr<Evictable> connection) {
    const std::lock_guard lock(mutex_);
    if (const auto found = entries_.find(id); found != entries_.end()) {
        found->second.connection = std::move(connection);
        found->second.waiting = true;
        found->second.waitingSince = ++sequence_;
    }
}

void ConnectionTable::setWaiting(Id id, bool waiting, bool served) {
    const std::lock_guard lock(mutex_);
    if (const auto found = entries_.find(id); found != entries_.end()) {
        // Only a change from busy to waiting takes a new number; a repeated call keeps the
        // connection's place in the order.
        if (waiting && !found->second.waiting) {
            found->second.waitingSince = ++sequence_;
        }
        found->second.waiting = waiting;
        found->second.served = found->second.served || served;
    }
}

void ConnectionTable::close(Id id) {
    const std::lock_guard lock(mutex_);
    const auto found = entries_.find(id);
    if (found == entries_.end()) {
        return;
    }
    // A count that reaches zero is erased, so perClient_ holds only addresses with open
    // connections.
    if (const auto count = perClient_.find(found->second.client);
        count != perClient_.end() && --count->second == 0) {
        perClient_.erase(count);
    }
    entries_.erase(found);
}

std::uint32_t ConnectionTable::openCount() const {
    const std::lock_guard lock(mutex_);
    return static_cast<std::uint32_t>(entries_.size());
}

} // namespace kelvane::http
