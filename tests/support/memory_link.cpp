#include "tests/support/memory_link.h"

#include <algorithm>

namespace kelvane::test {

MemoryLink::MemoryLink() {}

void MemoryLink::script(std::vector<Bytes> replies) {
    script_.assign(replies.begin(), replies.end());
}

void MemoryLink::setResponder(Responder responder) {
    responder_ = std::move(responder);
}

void MemoryLink::deliver(const Bytes& bytes) {
    input_.insert(input_.end(), bytes.begin(), bytes.end());
}

void MemoryLink::limitWrites(std::int32_t maxBytes) {
    writeLimit_ = maxBytes;
}

void MemoryLink::setTick(std::uint32_t now) {
    tick_ = now;
}

void MemoryLink::setTickPerRead(std::uint32_t step) {
    tickPerRead_ = step;
}

std::uint32_t MemoryLink::tick() const {
    return tick_;
}

const std::vector<Bytes>& MemoryLink::writes() const {
    return writes_;
}

std::int32_t MemoryLink::readCount() const {
    return reads_;
}

std::size_t MemoryLink::pendingBytes() const {
    return input_.size();
}

std::int32_t MemoryLink::writeThunk(void* context, const std::uint8_t* bytes, std::int32_t count) {
    auto& self = *static_cast<MemoryLink*>(context);
    const std::int32_t written = self.writeLimit_ < 0 ? count : std::min(count, self.writeLimit_);
    self.writes_.emplace_back(bytes, bytes + written);
    if (written != count) {
        return written;
    }
    if (self.responder_) {
        self.deliver(self.responder_(self.writes_.back()));
    } else if (!self.script_.empty()) {
        self.deliver(self.script_.front());
        self.script_.pop_front();
    }
    return written;
}

std::int32_t MemoryLink::readThunk(void* context, std::uint8_t* buffer, std::int32_t capacity) {
    auto& self = *static_cast<MemoryLink*>(context);
    ++self.reads_;
    self.tick_ += self.tickPerRead_; // wraps as the platform's counter does
    // Everything queued has arrived; bytes beyond capacity stay for the next read.
    const auto taken = static_cast<std::int32_t>(
        std::min<std::size_t>(static_cast<std::size_t>(std::max(capacity, 0)), self.input_.size()));
    std::copy_n(self.input_.begin(), taken, buffer);
    self.input_.erase(self.input_.begin(), self.input_.begin() + taken);
    return taken;
}

// As a port empties its driver's receive queue: what waits is dropped. The writes made so far
// are remembered, so that a test can tell where in the conversation it happened.
void MemoryLink::discardThunk(void* context) {
    auto& self = *static_cast<MemoryLink*>(context);
    self.input_.clear();
    self.discardedAfterWrites_.push_back(self.writes_.size());
}

std::uint32_t MemoryLink::tickThunk(void* context) {
    return static_cast<const MemoryLink*>(context)->tick_;
}

} // namespace kelvane::test
