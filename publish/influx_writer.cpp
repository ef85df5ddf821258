#include "publish/influx_writer.h"

#include "toolkit/gzip.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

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

} // namespace

struct InfluxWriter::Impl {
    InfluxOptions options;
    InfluxWriteRequest request;
    std::string where;

    std::unique_ptr<InfluxConnection> connection; // used by the thread alone, aborted by any

    mutable std::mutex mutex; // guards everything below
    std::condition_variable wake;
    bool stopping = false;
    bool finished = false; // the thread has left its loop
    // The most readouts a batch takes: halved at each 413 (a body-size limit of the server or a
    // proxy in front of it).
    std::size_t batchReadouts = 0;
    std::deque<Readout> waiting;  // oldest first
    std::deque<Readout> inFlight; // the batch being sent, older than everything waiting
    std::size_t inFlightPoints = 0;
    std::size_t waitingPoints = 0;
    InfluxStatus status;

    std::thread thread;

    void log(const std::string& line) const {
        if (options.log) {
            options.log(line);
        }
    }

    // Takes the oldest waiting readouts into the batch, up to kInfluxBatchPoints lines and half
    // the buffer (one readout at least), so that new readouts always find room beside it.
    void fillBatch() {
        const std::size_t mostReadouts =
            std::min(batchReadouts, std::max<std::size_t>(1, options.bufferReadouts / 2));
        while (!waiting.empty() && (inFlight.empty() || (inFlightPoints + waiting.front().points <=
                                                             kInfluxBatchPoints &&
                                                         inFlight.size() < mostReadouts))) {
            inFlightPoints += waiting.front().points;
            waitingPoints -= waiting.front().points;
            inFlight.push_back(std::move(waiting.front()));
            waiting.pop_front();
        }
    }

    // Drops the oldest waiting readouts until at most limit readouts are buffered, the batch on
    // its way included.
    void dropOldestBeyond(std::size_t limit) {
        while (!waiting.empty() && waiting.size() + inFlight.size() > limit) {
            status.pointsDropped += waiting.front().points;
            waitingPoints -= waiting.front().points;
            waiting.pop_front();
        }
    }

    void batchDone() {
        inFlight.clear();
        inFlightPoints = 0;
    }

    // A failed batch back to the front of the buffer, oldest first, where a full buffer drops
    // them before newer readouts.
    void batchBack() {
        while (!inFlight.empty()) {
            waitingPoints += inFlight.back().points;
            waiting.push_front(std::move(inFlight.back()));
            inFlight.pop_back();
        }
        inFlightPoints = 0;
    }

    void run() {
        runLoop();
        const std::lock_guard lock(mutex);
        finished = true;
        wake.notify_all();
    }

    void runLoop() {
        auto retryWait = std::chrono::milliseconds(kFirstRetryWait);
        std::optional<Clock::time_point> stopBy;
        std::string problemLogged;
        std::unique_lock lock(mutex);
        while (true) {
            wake.wait(lock, [&] { return stopping || !waiting.empty() || !inFlight.empty(); });
            if (stopping && !stopBy) {
                stopBy = Clock::now() + kStopPatience;
            }
            if (stopBy && Clock::now() >= *stopBy) {
                break;
            }
            if (inFlight.empty()) {
                if (waiting.empty()) {
                    break; // stopping with nothing left
                }
                // A short wait for the other analyzers' readouts of the same round.
                if (!stopping) {
                    wake.wait_for(lock, options.linger,
                                  [&] { return stopping || waitingPoints >= kInfluxBatchPoints; });
                }
                fillBatch();
            }
            std::string body;
            for (const Readout& readout : inFlight) {
                body += readout.lines;
            }
            const std::size_t points = inFlightPoints;
            lock.unlock();
            const InfluxWriteAnswer answer =
                connection->post(request, toolkit::gzipped(body, toolkit::kGzipDefault));
            lock.lock();

            const bool accepted = answer.status >= 200 && answer.status < 300;
            // 400: lines InfluxDB cannot parse; 422 (2.x): points it will not store, such as
            // times outside the bucket's retention. Sent again, they would be refused again.
            const bool malformed = answer.status == 400 || answer.status == 422;
            status.reachable = answer.status != 0;
            if (answer.status == 413 && inFlight.size() > 1) {
                // Too large for the server: the same readouts again at once, in halves.
                batchReadouts = inFlight.size() / 2;
                batchBack();
                log("InfluxDB " + where + " refused a batch of " + std::to_string(points) +
                    " points as too large (413); batches now take at most " +
                    std::to_string(batchReadouts) + " readouts");
                continue;
            }
            if (answer.status == 413) {
                status.pointsRejected += points;
                batchDone();
                status.lastError = "InfluxDB " + where + " refused one readout of " +
                                   std::to_string(points) +
                                   " points as too large (413): it is dropped (raise the "
                                   "server's body-size limit)";
                log(status.lastError);
                continue;
            }
            if (accepted || malformed) {
                (accepted ? status.pointsWritten : status.pointsRejected) += points;
                batchDone();
                retryWait = kFirstRetryWait;
                if (accepted) {
                    status.lastError.clear();
                    if (!problemLogged.empty()) {
                        log("InfluxDB " + where + " takes the readouts again");
                        problemLogged.clear();
                    }
                } else {
                    status.lastError =
                        "InfluxDB " + where + " refused " + std::to_string(points) +
                        " points as malformed: " + answer.text.substr(0, kToldTextLength);
                    log(status.lastError);
                }
                continue;
            }
            batchBack();
            dropOldestBeyond(options.bufferReadouts);
            status.lastError = answer.status == 0
                                   ? "cannot write to InfluxDB " + where + ": " + answer.text
                                   : "InfluxDB " + where + " answered " +
                                         std::to_string(answer.status) + ": " +
                                         answer.text.substr(0, kToldTextLength);
            if (status.lastError != problemLogged) {
                log(status.lastError + "; the readouts wait and are sent again");
                problemLogged = status.lastError;
            }
            if (stopBy && Clock::now() >= *stopBy) {
                break;
            }
            auto wait = retryWait;
            if (answer.retryAfter) {
                wait = std::max(wait, std::chrono::duration_cast<std::chrono::milliseconds>(
                                          *answer.retryAfter));
            }
            wait = std::min(wait, kLongestRetryWait);
            retryWait = std::min(retryWait * 2, kLongestRetryWait);
            const auto until =
                stopBy ? std::min(*stopBy, Clock::now() + wait) : Clock::now() + wait;
            wake.wait_until(lock, until, [&] { return stopping && !stopBy; });
        }
        const std::size_t left = inFlight.size() + waiting.size();
        if (left > 0) {
            log(std::to_string(left) + " readouts (" +
                std::to_string(inFlightPoints + waitingPoints) +
                " points) were not written to InfluxDB " + where + " before the stop");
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
    impl->status.bufferCapacity = impl->options.bufferReadouts;
    impl->batchReadouts = impl->options.bufferReadouts;
    impl->connection = std::make_unique<InfluxConnection>(
        InfluxConnectionOptions{impl->options.endpoint, impl->options.caFile,
                                impl->options.connectTimeout, impl->options.answerTimeout});
    error = impl->connection->prepare();
    if (!error.empty()) {
        return nullptr;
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
        // The batch on its way counts against the buffer too; it is not dropped while sent (a
        // failed one goes back to the front) and holds at most half the buffer.
        w.dropOldestBeyond(w.options.bufferReadouts - 1);
        w.waitingPoints += points;
        w.waiting.push_back({std::move(lines), points});
    }
    impl_->wake.notify_all();
}

InfluxStatus InfluxWriter::status() const {
    const std::lock_guard lock(impl_->mutex);
    InfluxStatus status = impl_->status;
    status.bufferedReadouts = impl_->waiting.size() + impl_->inFlight.size();
    status.bufferedPoints = impl_->waitingPoints + impl_->inFlightPoints;
    return status;
}

} // namespace kelvane::publish
