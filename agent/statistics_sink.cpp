/*
 * Collects readouts into one summary per analyzer and minute, and writes finished minutes to the
 * store from a separate thread. A minute moves from its analyzer's entry to the held list when a
 * readout of another minute arrives, or straight into the batch when the writer finds it over; a
 * failed batch returns to the held list. One mutex guards the minutes and the status, another the
 * store and its opening error. Where both are held, mutex_ is taken first, and new code must keep
 * that order.
 */
#include "agent/statistics_sink.h"

#include <algorithm>
#include <chrono>

#include "recording/freshness.h"

namespace kelvane::agent {

namespace {

// The write waits this long after a minute ends for the readouts started in it.
constexpr std::int64_t kWriteDelayMs = 1000;

std::int64_t nowEpochMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               WallClock::now().time_since_epoch())
        .count();
}

} // namespace

StatisticsSink::StatisticsSink(std::string path, StatisticsRetention retention,
                               double intervalSeconds, std::chrono::milliseconds writeEvery)
    : path_(std::move(path)), retention_(retention), intervalSeconds_(intervalSeconds),
      writeEvery_(writeEvery) {
    status_.path = path_;
}

StatisticsSink::~StatisticsSink() {
    stop();
}

// Called with one of the mutexes held in places, so the callback must not call back into this
// object.
void StatisticsSink::report(const std::string& text) const {
    if (report_) {
        report_("statistics: " + text);
    }
}

bool StatisticsSink::start(const std::function<void(const std::string&)>& report, std::string&) {
    report_ = report;
    const bool opened = store(nowEpochMs()) != nullptr;
    {
        // The opening error goes into the status so that a first failed write, already reported by
        // store, is not reported a second time by writeDue.
        const std::lock_guard lock(mutex_);
        status_.writing = opened;
        if (!opened) {
            const std::lock_guard storeLock(storeMutex_);
            status_.lastError = openError_;
        }
    }
    writer_ = std::thread([this] { run(); });
    return true;
}

// Opens the store on first need and keeps it from then on. While it cannot be opened, each call
// tries again, but the report is repeated only when the error text changes.
std::shared_ptr<StatisticsStore> StatisticsSink::store(std::int64_t nowMs) {
    const std::lock_guard lock(storeMutex_);
    if (store_ == nullptr) {
        std::string note, error;
        store_ = StatisticsStore::open(path_, nowMs, note, error);
        if (!note.empty()) {
            report(note);
        }
        if (store_ == nullptr && error != openError_) {
            report(error + "; no statistics are kept until it can be opened");
        }
        openError_ = store_ == nullptr ? error : std::string();
    }
    return store_;
}

// The conversions come before the lock, so analyzers' threads hold it only for adding up. Without
// active powers in the image the minute gets its values but no energy.
std::string StatisticsSink::take(const WholeReadout& readout) {
    const std::int64_t at =
        std::chrono::duration_cast<std::chrono::milliseconds>(readout.startedAt.time_since_epoch())
            .count();
    const std::int64_t start = stepStartMs(at, kMinuteMs);
    const TrendDecimals values = trendDecimals(readout.image);
    const auto watts = instantActivePowers(readout.image);
    // The clients' counters advance as they are saved; a minute's energy is counted here from
    // the readouts themselves, by the same rule, so it falls into the minute it was drawn in.
    const double freshSeconds = std::chrono::duration<double>(
                                    recording::freshnessWindow(intervalSeconds_, readout.readoutMs))
                                    .count();
    const LocalDay day = localDayOf(at);
    const std::lock_guard lock(mutex_);
    Current& current = analyzers_[readout.analyzer];
    EnergyStep added;
    if (watts) {
        added = addReadout(current.energy, at, day, *watts, freshSeconds);
        // Emptied after each readout, or the counter would go on gathering days that nobody here
        // reads.
        current.energy.days.clear(); // only the step is wanted
    }
    // The readout belongs to another minute, so the one in progress is complete and queued. With
    // readouts at 12:00:59 and 12:01:02, the second one closes 12:00 and opens 12:01.
    if (current.minute && current.minute->startMs != start) {
        held_.push_back({readout.analyzer, *current.minute});
        current.minute.reset();
    }
    if (!current.minute) {
        current.minute = StepSummary{};
        current.minute->startMs = start;
    }
    addValues(*current.minute, values);
    current.minute->importWh += wattHours(added.importJ).back();
    current.minute->exportWh += wattHours(added.exportJ).back();
    return {};
}

void StatisticsSink::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        const std::int64_t now = nowEpochMs();
        // Computed afresh from the clock each round, so the time a write takes does not add up. At
        // 12:00:30 the next write is due at 12:01:01, 31 seconds later.
        const std::int64_t next = writeEvery_.count() > 0
                                      ? now + writeEvery_.count()
                                      : stepStartMs(now, kMinuteMs) + kMinuteMs + kWriteDelayMs;
        wake_.wait_for(lock, std::chrono::milliseconds(next - now), [this] { return stopping_; });
        if (stopping_) {
            break;
        }
        // writeDue locks mutex_ itself, and the write to disk must not block take.
        lock.unlock();
        writeDue(nowEpochMs(), false);
        lock.lock();
    }
}

void StatisticsSink::stop() {
    {
        const std::lock_guard lock(mutex_);
        // A second stop finds the writer already joined and returns.
        if (stopping_ && !writer_.joinable()) {
            return;
        }
        stopping_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable()) {
        writer_.join();
        // Runs after the join, so no other write is under way, and takes the minutes still in
        // progress as well. A sink that was never started writes nothing.
        writeDue(nowEpochMs(), true);
    }
}

void StatisticsSink::writeDue(std::int64_t nowMs, bool everything) {
    std::vector<AnalyzerMinute> batch;
    {
        const std::lock_guard lock(mutex_);
        // Takes the held minutes first, so that those from an earlier failure stay ahead of the
        // ones finished now.
        batch.swap(held_);
        for (auto& [name, current] : analyzers_) {
            // A minute that ended without a readout of the next (the analyzer is away).
            if (current.minute &&
                (everything || current.minute->startMs + kMinuteMs + kWriteDelayMs <= nowMs)) {
                batch.push_back({name, *current.minute});
                current.minute.reset();
            }
        }
    }
    if (batch.empty()) {
        return;
    }
    std::string error;
    // The batch is local by now, so opening and writing run without mutex_ and readouts go on
    // being added.
    const auto kept = store(nowMs);
    const bool written = kept != nullptr && kept->write(batch, nowMs, retention_, error);
    if (kept == nullptr) {
        const std::lock_guard lock(storeMutex_);
        error = openError_;
    }
    const std::lock_guard lock(mutex_);
    if (written) {
        if (!status_.lastError.empty()) {
            report("written again to " + path_);
        }
        status_.writing = true;
        status_.lastError.clear();
        status_.minutesWritten += batch.size();
        // Not necessarily zero: take may have queued minutes during the write.
        status_.minutesHeld = held_.size();
        return;
    }
    // True only for the first failure in a row, since every failure leaves writing false and an
    // error text behind.
    if (status_.writing || status_.lastError.empty()) {
        report("cannot write " + path_ + " (" + error +
               "); the minutes are held in memory (at most " + std::to_string(kMaxHeldMinutes) +
               " per analyzer) until a write works");
    }
    status_.writing = false;
    status_.lastError = error;
    // Oldest first again, then what came meanwhile; beyond the bound the oldest go.
    batch.insert(batch.end(), held_.begin(), held_.end());
    // The bound covers all analyzers together: two allow 360 minutes, so a batch of 362 loses its
    // first 2.
    const std::size_t bound = kMaxHeldMinutes * std::max<std::size_t>(analyzers_.size(), 1);
    if (batch.size() > bound) {
        const std::size_t dropped = batch.size() - bound;
        batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(dropped));
        status_.minutesDropped += dropped;
    }
    held_ = std::move(batch);
    status_.minutesHeld = held_.size();
}

bool StatisticsSink::read(std::string_view analyzer, StatisticsStep step, std::int64_t fromMs,
                          std::int64_t toMs, std::vector<StepSummary>& steps,
                          std::string& error) const {
    // Copying the pointer under the lock keeps the store alive for this query, while the query
    // itself runs without storeMutex_.
    std::shared_ptr<StatisticsStore> kept;
    {
        const std::lock_guard lock(storeMutex_);
        kept = store_;
        if (kept == nullptr) {
            // The text is empty before the first attempt to open, so that case gets a message of
            // its own.
            error = openError_.empty() ? "the statistics are not open" : openError_;
            return false;
        }
    }
    return kept->read(analyzer, step, fromMs, toMs, steps, error);
}

StatisticsStatus StatisticsSink::status() const {
    const std::lock_guard lock(mutex_);
    return status_;
}

} // namespace kelvane::agent
