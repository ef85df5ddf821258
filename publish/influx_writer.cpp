#include "publish/influx_writer.h"

#include "publish/influx_spool.h"
#include "toolkit/gzip.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvane::publish {

namespace {

using Clock = std::chrono::steady_clock;

// Retrying: first after this, doubling up to the longest wait.
constexpr auto kFirstRetryWait = std::chrono::milliseconds(250);
constexpr auto kLongestRetryWait = std::chrono::milliseconds(30000);
// How long a stop may take to send what still waits; then a write under way is aborted, so that
// the writer is gone well within the two seconds a stop of serve may take.
constexpr auto kStopPatience = std::chrono::milliseconds(1000);
// How much of a refusal's body is told.
constexpr std::size_t kToldTextLength = 200;

std::size_t lineCount(std::string_view lines) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n'));
}

struct Readout {
    std::string lines;
    std::size_t points;
};

// What a batch's answer means for its readouts.
enum class Verdict : std::uint8_t {
    Written,  // accepted
    Rejected, // refused for good: malformed, or too large alone
    Halve,    // too large: again in halves
    Retry,    // no answer, or one that may change
};

} // namespace

struct InfluxWriter::Impl {
    InfluxOptions options;
    InfluxWriteRequest request;
    std::string where;
    std::uint64_t memoryLimit = 0;
    std::unique_ptr<InfluxConnection> connection; // used by the thread alone, aborted by any
    std::unique_ptr<InfluxSpool> spool;           // used by the thread alone
    bool spoolTried = false;

    mutable std::mutex mutex; // guards everything below
    std::condition_variable wake;
    bool stopping = false;
    bool finished = false; // the thread has left its loop
    // The most readouts a batch takes: halved at each 413 (a body-size limit of the server or a
    // proxy in front of it).
    std::size_t batchReadouts = kInfluxBatchPoints;
    std::deque<Readout> waiting;  // oldest first, newer than everything in the spool
    std::deque<Readout> inFlight; // a batch from memory being sent, older than all waiting
    std::size_t inFlightPoints = 0;
    std::size_t waitingPoints = 0;
    std::uint64_t memoryBytes = 0; // of waiting and inFlight
    // Mirrors of the spool's counts for status(), set by the thread.
    std::size_t spoolReadouts = 0;
    std::size_t spoolPoints = 0;
    std::uint64_t spoolBytes = 0;
    bool spilling = false; // readouts go on to the spool: a write failed, or memory was full
    InfluxStatus status;

    std::thread thread;

    void log(const std::string& line) const {
        if (options.log) {
            options.log(line);
        }
    }

    // Drops the oldest waiting readouts until memory holds room for extra bytes (or only the
    // batch on its way is left: it is not dropped while sent).
    void dropOldestBeyond(std::uint64_t limit, std::uint64_t extra) {
        while (!waiting.empty() && memoryBytes + extra > limit) {
            status.pointsDropped += waiting.front().points;
            waitingPoints -= waiting.front().points;
            memoryBytes -= waiting.front().lines.size();
            waiting.pop_front();
        }
    }

    // Takes the oldest waiting readouts into the batch, up to kInfluxBatchPoints lines, the batch
    // limit and half of memory (one readout at least), so that new readouts find room beside it.
    void fillBatch() {
        std::uint64_t bytes = 0;
        while (
            !waiting.empty() &&
            (inFlight.empty() || (inFlightPoints + waiting.front().points <= kInfluxBatchPoints &&
                                  inFlight.size() < batchReadouts &&
                                  bytes + waiting.front().lines.size() <= memoryLimit / 2))) {
            inFlightPoints += waiting.front().points;
            waitingPoints -= waiting.front().points;
            bytes += waiting.front().lines.size();
            inFlight.push_back(std::move(waiting.front()));
            waiting.pop_front();
        }
    }

    // A failed batch back to the front of memory, oldest first.
    void batchBack() {
        while (!inFlight.empty()) {
            waitingPoints += inFlight.back().points;
            waiting.push_front(std::move(inFlight.back()));
            inFlight.pop_back();
        }
        inFlightPoints = 0;
    }

    void batchDone() {
        for (const Readout& readout : inFlight) {
            memoryBytes -= readout.lines.size();
        }
        inFlight.clear();
        inFlightPoints = 0;
    }

    void mirrorSpool() {
        spoolReadouts = spool->readouts();
        spoolPoints = static_cast<std::size_t>(spool->points());
        spoolBytes = spool->bytes();
    }

    // Moves what memory holds to the spool, oldest first; the lock is let go for the disk. False
    // when the disk did not take it (it then stays in memory).
    bool spill(std::unique_lock<std::mutex>& lock) {
        batchBack();
        if (waiting.empty()) {
            return true;
        }
        std::vector<std::pair<std::string, std::size_t>> readouts;
        std::uint64_t bytes = 0;
        for (Readout& readout : waiting) {
            bytes += readout.lines.size();
            readouts.emplace_back(std::move(readout.lines), readout.points);
        }
        const std::size_t points = waitingPoints;
        waiting.clear();
        waitingPoints = 0;
        memoryBytes -= bytes;
        lock.unlock();
        std::uint64_t dropped = 0;
        std::string error;
        const bool stored = spool->append(readouts, dropped, error);
        lock.lock();
        status.pointsDropped += dropped;
        if (dropped > 0) {
            log("the InfluxDB spool is full: its oldest " + std::to_string(dropped) +
                " points are dropped");
        }
        mirrorSpool();
        if (!stored) {
            // Back into memory, in front of what came meanwhile.
            for (auto it = readouts.rbegin(); it != readouts.rend(); ++it) {
                waiting.push_front({std::move(it->first), it->second});
            }
            waitingPoints += points;
            memoryBytes += bytes;
            status.lastError = "cannot spool the readouts for InfluxDB: " + error;
            log(status.lastError + "; they wait in memory");
            return false;
        }
        return true;
    }

    Verdict verdictOf(const InfluxWriteAnswer& answer, std::size_t readouts) const {
        if (answer.status >= 200 && answer.status < 300) {
            return Verdict::Written;
        }
        if (answer.status == 413) {
            return readouts > 1 ? Verdict::Halve : Verdict::Rejected;
        }
        // 400: lines InfluxDB cannot parse; 422 (2.x): points it will not store, such as times
        // outside the bucket's retention. Sent again, they would be refused again. But a TLS
        // server's 400 to plain HTTP says nothing of the lines.
        if ((answer.status == 400 && answer.text.find("HTTPS server") == std::string::npos) ||
            answer.status == 422) {
            return Verdict::Rejected;
        }
        return Verdict::Retry;
    }

    std::string refusalText(const InfluxWriteAnswer& answer, std::size_t points) const {
        if (answer.status == 413) {
            return "InfluxDB " + where + " refused one readout of " + std::to_string(points) +
                   " points as too large (413): it is dropped (raise the server's body-size "
                   "limit)";
        }
        return "InfluxDB " + where + " refused " + std::to_string(points) +
               " points as malformed: " + answer.text.substr(0, kToldTextLength);
    }

    std::string failureText(const InfluxWriteAnswer& answer) const {
        if (answer.status == 0) {
            return "cannot write to InfluxDB " + where + ": " + answer.text;
        }
        std::string text = "InfluxDB " + where + " answered " + std::to_string(answer.status) +
                           ": " + answer.text.substr(0, kToldTextLength);
        if (answer.status == 400) {
            text += " (a TLS port: https:// then?)";
        }
        return text;
    }

    void run() {
        runLoop();
        const std::lock_guard lock(mutex);
        finished = true;
        wake.notify_all();
    }

    // The spool is opened once the first readout is there: by then the agent holds the state
    // folder's lock, so that a second serve on the folder never touches this one's spool.
    void openSpool(std::unique_lock<std::mutex>& lock) {
        spoolTried = true;
        lock.unlock();
        std::string error;
        auto opened = InfluxSpool::open(options.spoolDir, options.bufferBytes, options.log, error);
        lock.lock();
        if (opened == nullptr) {
            memoryLimit = std::min(options.bufferBytes, kInfluxMemoryBufferBytes);
            log("cannot use the InfluxDB spool in " + options.spoolDir + ": " + error +
                "; the readouts wait in memory only");
            return;
        }
        spool = std::move(opened);
        mirrorSpool();
        if (spoolReadouts > 0) {
            log(std::to_string(spoolReadouts) + " readouts (" + std::to_string(spoolPoints) +
                " points) wait in the InfluxDB spool from before; they are sent first");
        }
    }

    void runLoop() {
        auto retryWait = std::chrono::milliseconds(kFirstRetryWait);
        std::optional<Clock::time_point> retryAt;
        std::optional<Clock::time_point> stopBy;
        std::string problemLogged;
        std::unique_lock lock(mutex);
        while (true) {
            if (!spoolTried && !options.spoolDir.empty() && !waiting.empty()) {
                openSpool(lock);
            }
            if (stopping && !stopBy) {
                stopBy = Clock::now() + kStopPatience;
            }
            const bool late = stopBy && Clock::now() >= *stopBy;
            if (spool && (spilling || late || spoolReadouts > 0 || memoryBytes > memoryLimit / 2)) {
                // An outage, a backlog or the end of a stop's patience: memory goes to the
                // spool, and the spool is sent, oldest first. A stop while the database answers
                // first sends what memory holds, as without a spool.
                spill(lock);
                if (stopping && (spilling || late)) {
                    break;
                }
            }
            if (late) {
                break;
            }
            const bool fromSpool = spool && spoolReadouts > 0;
            if (!fromSpool && waiting.empty()) {
                if (stopping) {
                    break;
                }
                wake.wait(lock, [&] { return stopping || !waiting.empty(); });
                continue;
            }
            if (retryAt && Clock::now() < *retryAt) {
                const auto until = stopBy ? std::min(*stopBy, *retryAt) : *retryAt;
                wake.wait_until(lock, until, [&] {
                    return (stopping && !stopBy) || (spool != nullptr && !waiting.empty());
                });
                continue;
            }
            if (!fromSpool && !stopping && retryWait == kFirstRetryWait) {
                // A short wait for the other analyzers' readouts of the same round.
                wake.wait_for(lock, options.linger,
                              [&] { return stopping || waitingPoints >= kInfluxBatchPoints; });
            }

            std::string body;
            std::size_t readouts = 0;
            std::size_t points = 0;
            if (fromSpool) {
                const std::size_t most = batchReadouts;
                lock.unlock();
                std::vector<SpooledReadout> batch;
                std::string error;
                const bool read = spool->front(most, kInfluxBatchPoints, batch, error);
                lock.lock();
                if (!read) {
                    status.lastError = "cannot read the InfluxDB spool: " + error;
                    log(status.lastError);
                    retryAt = Clock::now() + kLongestRetryWait;
                    continue;
                }
                for (const SpooledReadout& readout : batch) {
                    body += readout.gzipped; // gzip members one after the other
                    points += readout.points;
                }
                readouts = batch.size();
            } else {
                fillBatch();
                std::string lines;
                for (const Readout& readout : inFlight) {
                    lines += readout.lines;
                }
                body = toolkit::gzipped(lines, toolkit::kGzipDefault);
                readouts = inFlight.size();
                points = inFlightPoints;
            }
            lock.unlock();
            const InfluxWriteAnswer answer = connection->post(request, body);
            lock.lock();

            status.reachable = answer.status != 0;
            const Verdict verdict = verdictOf(answer, readouts);
            if (verdict == Verdict::Halve) {
                // Too large for the server: the same readouts again at once, in halves.
                batchReadouts = readouts / 2;
                if (!fromSpool) {
                    batchBack();
                }
                log("InfluxDB " + where + " refused a batch of " + std::to_string(points) +
                    " points as too large (413); batches now take at most " +
                    std::to_string(batchReadouts) + " readouts");
                continue;
            }
            if (verdict == Verdict::Written || verdict == Verdict::Rejected) {
                if (fromSpool) {
                    lock.unlock();
                    std::string error;
                    const bool marked = spool->markSent(readouts, error);
                    lock.lock();
                    mirrorSpool();
                    spilling = spilling && spoolReadouts > 0;
                    if (!marked) {
                        log("cannot mark readouts sent in the InfluxDB spool: " + error +
                            " (they may be sent once more after a restart)");
                    }
                } else {
                    batchDone();
                }
                // Counted once they have left the buffer, so that status() never shows both.
                (verdict == Verdict::Written ? status.pointsWritten : status.pointsRejected) +=
                    points;
                retryWait = kFirstRetryWait;
                retryAt.reset();
                if (verdict == Verdict::Written) {
                    status.lastError.clear();
                    if (!problemLogged.empty()) {
                        log("InfluxDB " + where + " takes the readouts again");
                        problemLogged.clear();
                    }
                } else {
                    status.lastError = refusalText(answer, points);
                    log(status.lastError);
                }
                continue;
            }
            if (!fromSpool) {
                batchBack();
            }
            spilling = spool != nullptr;
            status.lastError = failureText(answer);
            if (status.lastError != problemLogged) {
                log(status.lastError + "; the readouts wait and are sent again");
                problemLogged = status.lastError;
            }
            auto wait = retryWait;
            if (answer.retryAfter) {
                wait = std::max(wait, std::chrono::duration_cast<std::chrono::milliseconds>(
                                          *answer.retryAfter));
            }
            retryAt = Clock::now() + std::min(wait, kLongestRetryWait);
            retryWait = std::min(retryWait * 2, kLongestRetryWait);
        }
        const std::size_t left = inFlight.size() + waiting.size();
        if (left > 0) {
            log(std::to_string(left) + " readouts (" +
                std::to_string(inFlightPoints + waitingPoints) +
                " points) were not written to InfluxDB " + where + " before the stop");
        }
        if (spool && spoolReadouts > 0) {
            log(std::to_string(spoolReadouts) + " readouts (" + std::to_string(spoolPoints) +
                " points) wait in the InfluxDB spool for the next start");
        }
    }
};

InfluxWriter::InfluxWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<InfluxWriter> InfluxWriter::start(InfluxOptions options, std::string& error) {
    error = influxOptionsError(options);
    if (!error.empty()) {
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    impl->request = influxWriteRequest(impl->options);
    impl->where = influxEndpointText(impl->options.endpoint);
    if (impl->options.bufferBytes == 0) {
        impl->options.bufferBytes =
            impl->options.spoolDir.empty() ? kInfluxMemoryBufferBytes : kInfluxBufferBytes;
    }
    impl->status.bufferCapacity = impl->options.bufferBytes;
    impl->memoryLimit = impl->options.bufferBytes;
    impl->connection = std::make_unique<InfluxConnection>(
        InfluxConnectionOptions{impl->options.endpoint, impl->options.caFile,
                                impl->options.connectTimeout, impl->options.answerTimeout});
    error = impl->connection->prepare();
    if (!error.empty()) {
        return nullptr;
    }
    if (!impl->options.spoolDir.empty()) {
        impl->memoryLimit = std::min(impl->options.bufferBytes, impl->options.memoryBytes > 0
                                                                    ? impl->options.memoryBytes
                                                                    : kInfluxMemoryBytes);
    }
    Impl* running = impl.get();
    impl->thread = std::thread([running] { running->run(); });
    return std::unique_ptr<InfluxWriter>(new InfluxWriter(std::move(impl)));
}

InfluxWriter::~InfluxWriter() {
    {
        std::unique_lock lock(impl_->mutex);
        impl_->stopping = true;
        impl_->wake.notify_all();
        // The thread's own patience ends its loop between writes; a write under way is ended
        // here.
        if (!impl_->wake.wait_for(lock, kStopPatience + std::chrono::milliseconds(100),
                                  [&] { return impl_->finished; })) {
            impl_->connection->abort();
        }
    }
    impl_->thread.join();
}

void InfluxWriter::write(std::string lines) {
    const std::size_t points = lineCount(lines);
    if (points == 0) {
        return;
    }
    {
        const std::lock_guard lock(impl_->mutex);
        Impl& w = *impl_;
        w.dropOldestBeyond(w.memoryLimit, lines.size());
        w.waitingPoints += points;
        w.memoryBytes += lines.size();
        w.waiting.push_back({std::move(lines), points});
    }
    impl_->wake.notify_all();
}

InfluxStatus InfluxWriter::status() const {
    const std::lock_guard lock(impl_->mutex);
    InfluxStatus status = impl_->status;
    status.bufferedReadouts = impl_->waiting.size() + impl_->inFlight.size() + impl_->spoolReadouts;
    status.bufferedPoints = impl_->waitingPoints + impl_->inFlightPoints + impl_->spoolPoints;
    status.bufferedBytes = impl_->memoryBytes + impl_->spoolBytes;
    status.spooledReadouts = impl_->spoolReadouts;
    return status;
}

} // namespace kelvane::publish
