// The path of a readout, in one place. Each analyzer's thread (run) keeps its line open and
// takes a readout on watch's schedule (recording/analyzer_line.h); record then takes it in order:
//   line    the readout and its verdict (whole, or why not);
//   record  a whole readout only goes on, a failed one changes the state and the counters;
//   energy  counted into the analyzer's energy keeping (countEnergy, energy_keeping.h); with a
//           state folder the state writer thread saves it, and clients see the energy of the
//           last durable save only;
//   log     written to its log file (LogSink) before it is shown or published; a log that
//           cannot take the row fails alone and says so;
//   state   what clients see (AnalyzerStatus, the trend history) under the analyzer's mutex;
//   sinks   handed to the outputs (the publishers) in their order, on this thread.
#include "agent/agent.h"

#include "agent/energy_keeping.h"
#include "agent/energy_record.h"
#include "agent/energy_store.h"
#include "agent/log_history.h"
#include "agent/log_sink.h"
#include "agent/state_writer.h"

#include "protocol/readout.h"
#include "recording/analyzer_line.h"
#include "recording/device_names.h"
#include "recording/freshness.h"
#include "recording/verdict.h"
#include "toolkit/argument_values.h"
#include "toolkit/folder_lock.h"
#include "toolkit/stop_signals.h"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace kelvane::agent {

namespace {


// The cast cuts off the part below a millisecond: 1.9996 s after the epoch becomes 1999.
std::int64_t epochMs(WallClock::time_point when) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
}

// Milliseconds of a clock that never goes back, for the state interval.
std::int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The stop request shared by every analyzer's thread.
class StopFlag {
  public:
    // The flag is set under the mutex, so a thread between testing it and falling asleep cannot
    // miss the wakeup. Nothing clears it again: once requested, the stop holds for the life of the
    // agent.
    void request() {
        {
            const std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        changed_.notify_all();
    }
    bool stopped() const {
        const std::lock_guard lock(mutex_);
        return stopped_;
    }
    // Sleeps until the deadline; false when a stop was requested meanwhile.
    bool waitUntil(std::chrono::steady_clock::time_point deadline) const {
        std::unique_lock lock(mutex_);
        // The predicate absorbs spurious wakeups and makes a wait begun after the stop return at
        // once. wait_until returns the predicate's value, hence the negation.
        return !changed_.wait_until(lock, deadline, [this] { return stopped_; });
    }
    bool waitFor(std::chrono::milliseconds pause) const {
        // Counted on the steady clock, so setting the wall clock neither stretches nor cuts the
        // pause.
        return waitUntil(std::chrono::steady_clock::now() + pause);
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopped_ = false;
};

} // namespace

// One analyzer: what its thread found, under its mutex, and what only its thread touches.
struct AnalyzerWorker {
    AnalyzerWorker(const AnalyzerSetup& setup, std::size_t capacity, std::int64_t spanMs)
        : setup(setup), history(capacity, spanMs) {
        status.name = setup.name;
        status.port = setup.line.path;
    }

    const AnalyzerSetup setup;
    mutable std::mutex mutex;
    AnalyzerStatus status;
    TrendHistory history;
    std::thread thread;
    // The energy as counted by the analyzer's thread (and, once it has ended, by the stop).
    std::optional<EnergyKeeping> keeping;
    // Where it is kept; nothing: in memory only. Used by the state writer's thread alone.
    std::unique_ptr<EnergyStore> store;
    bool savingFails = false; // the state writer's
    // A save handed to the state writer and not yet done: at most one waits per analyzer.
    std::atomic<bool> saveInFlight{false};
    // What clients are shown of the energy, as of the last durable save (under the mutex; its
    // status is also status.energy).
    ShownEnergy shown;
};

struct Agent::Impl {
    AgentOptions options;
    std::size_t capacity = 1;
    std::vector<std::unique_ptr<AnalyzerWorker>> workers;
    std::shared_ptr<LogSink> logs; // with a log directory
    std::vector<std::shared_ptr<ReadoutSink>> sinks;
    StopFlag stop;
    mutable std::mutex fatalMutex;
    std::optional<std::string> fatal;
    std::unique_ptr<toolkit::FolderLock> logDirLock;   // held while the agent lives
    std::unique_ptr<toolkit::FolderLock> stateDirLock; // when the state is kept elsewhere
    std::unique_ptr<StateWriter> writer;               // with a state folder
    bool started = false;

    // What look(worker) gives of the analyzer called name, under its mutex; nothing when there is
    // no analyzer of that name.
    template <class Look>
    auto withWorker(std::string_view name, Look look) const
        -> std::optional<decltype(look(std::declval<const AnalyzerWorker&>()))> {
        for (const auto& worker : workers) {
            if (worker->setup.name == name) {
                const std::lock_guard lock(worker->mutex);
                return look(*worker);
            }
        }
        return std::nullopt;
    }

    // Called with no worker mutex held, so the callback may query the agent without a deadlock.
    // Several analyzers' threads can be in it at once.
    void report(const AnalyzerWorker& worker, const std::string& text) const {
        if (options.report) {
            options.report(worker.setup.name + ": " + text);
        }
    }

    // The first failure wins; later ones are dropped. The text is stored before the stop is
    // requested, so it can be read by the time the threads end. Nothing is joined here, as this
    // runs on an analyzer's thread, which cannot join itself.
    void failFatally(const std::string& text) {
        {
            const std::lock_guard lock(fatalMutex);
            if (!fatal) {
                fatal = text;
            }
        }
        stop.request();
    }

    // The hooks of the analyzer's line: the shared stop, its reports, and the state "no port"
    // after each failed open.
    recording::LineHooks lineHooks(AnalyzerWorker& worker) {
        recording::LineHooks hooks;
        hooks.wait = [this](std::int64_t ms) {
            return stop.waitFor(std::chrono::milliseconds(ms));
        };
        hooks.report = [this, &worker](const std::string& text) { report(worker, text); };
        hooks.openFailed = [&worker](const PortOpenStatus& status) {
            const std::lock_guard lock(worker.mutex);
            if (worker.status.state != AnalyzerState::NoPort) {
                worker.status.failingSince = WallClock::now();
            }
            worker.status.state = AnalyzerState::NoPort;
            worker.status.lastError = status.message;
            worker.status.lastErrorReason = recording::openFailureReason(status.result);
        };
        hooks.readout = [this, &worker](const recording::TakenReadout& readout) {
            record(worker, readout);
            return true;
        };
        return hooks;
    }

    // Shows what a save holds, once it is durable.
    static void show(AnalyzerWorker& worker, const EnergySave& save) {
        const std::lock_guard lock(worker.mutex);
        worker.shown.apply(save);
        worker.status.energy = worker.shown.status;
    }

    // On the state writer's thread: makes the save durable, then shows it.
    void keep(AnalyzerWorker& worker, const EnergySave& save) {
        std::string error;
        const bool saved = worker.store->save(save.record, error);
        if (saved == worker.savingFails) {
            report(worker, saved
                               ? "the energy state is saved again"
                               : "cannot save the energy state (" + error +
                                     "); clients see the last saved counters until it works again");
            worker.savingFails = !saved;
        }
        if (saved) {
            show(worker, save);
        } else {
            // The counters shown stay the last saved ones, but they are no longer kept.
            const std::lock_guard lock(worker.mutex);
            worker.status.energy.persistent = false;
        }
        worker.saveInFlight = false;
    }

    // Hands what is counted to the state writer (or shows it at once when it lives in memory),
    // unless a save of this analyzer is still on its way.
    void saveEnergy(AnalyzerWorker& worker, std::int64_t nowMs) {
        EnergyKeeping& keeping = *worker.keeping;
        if (worker.saveInFlight) {
            return;
        }
        {
            const std::lock_guard lock(worker.mutex);
            keeping.durable(worker.shown.durableSequence);
        }
        if (!keeping.saveDue(nowMs)) {
            return;
        }
        EnergySave save = keeping.takeSave(nowMs);
        if (worker.store == nullptr) {
            show(worker, save);
            return;
        }
        worker.saveInFlight = true;
        writer->submit([this, &worker, save = std::move(save)] { keep(worker, save); });
    }

    // Takes a whole readout into the energy counters; false when its powers cannot be counted.
    bool countEnergy(AnalyzerWorker& worker, WallClock::time_point startedAt,
                     std::uint32_t readoutMs, const MeasurementImage& image) {
        const auto watts = instantActivePowers(image);
        if (!watts) {
            return false;
        }
        const std::int64_t at = epochMs(startedAt);
        // A pause up to the freshness window is bridged, as the values count as current so long.
        worker.keeping->count(at, localDayOf(at), *watts,
                              std::chrono::duration<double>(
                                  recording::freshnessWindow(options.intervalSeconds, readoutMs))
                                  .count());
        saveEnergy(worker, steadyMs());
        return true;
    }

    void record(AnalyzerWorker& worker, const recording::TakenReadout& readout) {
        const recording::Verdict& verdict = readout.verdict;
        const WallClock::time_point startedAt = readout.startedAt;
        const ReadoutResult& result = readout.result;
        const MeasurementImage& image = readout.image;
        const bool whole = verdict.code == recording::ExitCode::Ok;
        // Counted now, shown once a save made it durable: the readout carries the energy of
        // the last durable save.
        if (whole) {
            countEnergy(worker, startedAt, result.elapsedMs, image);
        }
        EnergyStatus energy;
        ReadoutTally tally;
        {
            const std::lock_guard lock(worker.mutex);
            AnalyzerStatus& status = worker.status;
            // As the status is once this readout is taken in below.
            tally.ok = status.readoutsOk + (whole ? 1 : 0);
            tally.failed = status.readoutsFailed + (whole ? 0 : 1);
            tally.lastWhole = whole ? startedAt : lastKnownReadout(status);
            if (whole) {
                tally.lastWholeMs = result.elapsedMs;
            } else if (status.lastReadout) {
                tally.lastWholeMs = status.readoutMs;
            }
            energy = status.energy;
        }
        const WholeReadout taken{
            worker.setup.name, startedAt, result.elapsedMs, image, energy, tally};
        // The log next: the readout's values are written down before they are shown or
        // published. A log that cannot take the row fails alone (it says so and counts it):
        // the readout is shown and published all the same, and its energy stays counted.
        if (whole && logs != nullptr) {
            logs->take(taken);
        }
        std::string stateChange;
        {
            const std::lock_guard lock(worker.mutex);
            AnalyzerStatus& status = worker.status;
            if (whole) {
                if (status.state != AnalyzerState::Ok) {
                    stateChange = "readouts work again";
                }
                status.state = AnalyzerState::Ok;
                status.failingSince.reset();
                status.lastError.reset();
                status.lastErrorReason = {};
                status.lastReadout = startedAt;
                status.earlierReadout.reset();
                status.readoutMs = result.elapsedMs;
                status.image = image;
                ++status.readoutsOk;
                worker.history.add(epochMs(startedAt), image);
            } else {
                if (status.state != AnalyzerState::Failing) {
                    status.failingSince = startedAt;
                    stateChange = "readouts fail: " + verdict.message;
                }
                status.state = AnalyzerState::Failing;
                status.lastError = verdict.message;
                status.lastErrorReason = verdict.reason;
                ++status.readoutsFailed;
            }
        }
        if (!stateChange.empty()) {
            report(worker, stateChange);
        }
        if (!whole) {
            for (const auto& sink : sinks) {
                sink->takeFailure(worker.setup.name, tally);
            }
            return;
        }
        for (const auto& sink : sinks) {
            if (std::string failure = sink->take(taken); !failure.empty()) {
                failFatally(failure);
            }
        }
    }

    // The energy state at start: from the state folder (its file created when missing and
    // saved at once, so that a folder that cannot be written stops the start), or in memory.
    bool loadEnergy(AnalyzerWorker& worker, std::int64_t nowMs, std::string& error) {
        EnergyState state;
        state.counter.sinceMs = nowMs;
        if (!options.stateDir.empty()) {
            std::string note;
            worker.store =
                EnergyStore::open(options.stateDir, worker.setup.name, nowMs, state, note, error);
            if (worker.store == nullptr) {
                error = worker.setup.name + ": " + error;
                return false;
            }
            if (!note.empty()) {
                report(worker, note);
            }
            if (!worker.store->save(energyRecord(worker.setup.name, state), error)) {
                error = worker.setup.name + ": cannot keep the energy state: " + error;
                return false;
            }
        }
        const auto intervalMs =
            static_cast<std::int64_t>(std::llround(options.stateIntervalSeconds * 1000));
        const std::optional<std::int64_t> lastMs = state.counter.lastMs;
        worker.keeping.emplace(worker.setup.name, std::move(state), worker.store != nullptr,
                               intervalMs, steadyMs());
        const std::lock_guard lock(worker.mutex);
        worker.shown = worker.keeping->shownAtStart();
        worker.status.energy = worker.shown.status;
        if (lastMs) {
            keepEarlierReadout(worker.status, *lastMs);
        }
        return true;
    }

    // At a stop, once the analyzers' threads have ended: saves what is not durable yet, at once.
    void saveAtStop() {
        if (writer == nullptr) {
            return;
        }
        writer->drain();
        for (const auto& worker : workers) {
            if (worker->keeping && worker->store != nullptr) {
                worker->keeping->durable(worker->shown.durableSequence);
                if (worker->keeping->unsaved()) {
                    const EnergySave save = worker->keeping->takeSave(steadyMs());
                    writer->submit(
                        [this, analyzer = worker.get(), save] { keep(*analyzer, save); });
                }
            }
        }
        writer->drain();
    }

    // The history of the time before this start, from the tail of the log, and from the log
    // rotated last (PATH.1, which logrotate compresses only a day later) where the log is younger
    // than the history.
    void fillHistory(AnalyzerWorker& worker, const std::string& logPath, std::int64_t nowMs) {
        const auto fromMs = nowMs - static_cast<std::int64_t>(options.historySeconds * 1000);
        std::vector<std::pair<std::int64_t, TrendValues>> readouts;
        for (const std::string& path : {logPath, logPath + ".1"}) {
            LogTail tail;
            std::string error;
            // Up to now: a row stamped later (a clock set ahead once) would stand before the
            // readouts to come, out of time order, until it left the window.
            if (!readLogFileTail(path, options.logFormat, worker.setup.name, fromMs,
                                 capacity - readouts.size(), tail, error, nowMs)) {
                report(worker,
                       "the history starts without " + toolkit::quoted(path) + ": " + error);
                break;
            }
            if (tail.skipped > 0) {
                report(worker, "the history from " + toolkit::quoted(path) + " skips " +
                                   std::to_string(tail.skipped) +
                                   (tail.skipped == 1 ? " line" : " lines") + " it cannot read");
            }
            if (tail.outsideWindow > 0) {
                report(worker, "the history from " + toolkit::quoted(path) + " skips " +
                                   std::to_string(tail.outsideWindow) +
                                   (tail.outsideWindow == 1 ? " row" : " rows") +
                                   " stamped outside the history's time up to now or out of "
                                   "time order (a clock set wrong when they were written?)");
            }
            if (tail.bounded) {
                report(worker, "the history reads only the end of " + toolkit::quoted(path) +
                                   ", as much as its readouts take in a log of rows: the lines "
                                   "there are mostly no rows");
            }
            const bool older = readouts.empty() || tail.readouts.empty() ||
                               tail.readouts.back().first < readouts.front().first;
            if (older) {
                readouts.insert(readouts.begin(), tail.readouts.begin(), tail.readouts.end());
            }
            if (tail.reachesBack || readouts.size() >= capacity) {
                break;
            }
        }
        const std::lock_guard lock(worker.mutex);
        for (const auto& [at, values] : readouts) {
            worker.history.add(at, values);
        }
        if (!readouts.empty()) {
            keepEarlierReadout(worker.status, readouts.back().first);
        }
    }

    // The latest of what the state and the log say, never a time ahead of the clock (a row
    // stamped in the future).
    static void keepEarlierReadout(AnalyzerStatus& status, std::int64_t atMs) {
        const WallClock::time_point at{std::chrono::milliseconds(atMs)};
        if (at <= WallClock::now() && (!status.earlierReadout || at > *status.earlierReadout)) {
            status.earlierReadout = at;
        }
    }

    void run(AnalyzerWorker& worker) {
        const recording::LineHooks hooks = lineHooks(worker);
        recording::AnalyzerLine line;
        const PortOpenStatus opened = line.open(worker.setup.line);
        if (opened.result != PortOpenResult::Ok) {
            hooks.openFailed(opened);
            report(worker, opened.message);
            if (!recording::waitForLine(line, hooks, false, opened.message)) {
                return;
            }
        }
        // The schedule of watch: an overrun starts the next readout at once and the missed
        // slots are skipped.
        recording::watchLine(line, recording::scheduleInterval(options.intervalSeconds), hooks);
    }
};

std::string analyzerFileNameProblem(std::string_view name) {
    // The real paths' functions in a stand-in folder, so the check follows the names they make.
    const std::string folder = "DIR";
    const std::string record = energyRecordPath(folder, name);
    const std::string earlier = energyStatePath(folder, name); // read once, at an upgrade
    const std::string files[] = {logFilePath(folder, name, recording::OutputFormat::Csv),
                                 logFilePath(folder, name, recording::OutputFormat::Influx),
                                 record,
                                 damagedPathOf(record, 0),
                                 earlier,
                                 damagedPathOf(earlier, 0)};
    for (const std::string& file : files) {
        if (std::string problem =
                recording::deviceFileNameProblem(std::string_view(file).substr(folder.size() + 1));
            !problem.empty()) {
            return problem;
        }
    }
    return {};
}

std::string analyzerPortsProblem(const std::vector<AnalyzerSetup>& analyzers) {
    // Two analyzers on one port would take turns at holding it, each seeing the other as
    // "another program": refused at once, saying what it is.
    std::vector<std::string> identities;
    for (std::size_t i = 0; i < analyzers.size(); ++i) {
        const AnalyzerSetup& setup = analyzers[i];
        identities.push_back(setup.line.simulatedSeed != 0
                                 ? std::string()
                                 : recording::portIdentity(setup.line.path));
        for (std::size_t j = 0; j < i && !identities[i].empty(); ++j) {
            if (identities[j] == identities[i]) {
                const AnalyzerSetup& first = analyzers[j];
                return "the analyzers '" + first.name + "' and '" + setup.name +
                       "' are given the same port " +
                       (first.line.path == setup.line.path
                            ? toolkit::quoted(setup.line.path) + " twice"
                            : "(" + toolkit::quoted(first.line.path) + " and " +
                                  toolkit::quoted(setup.line.path) + " are one device)") +
                       "; a port serves one analyzer";
            }
        }
    }
    return {};
}

Agent::Agent(AgentOptions options) : impl_(std::make_unique<Impl>()) {
    // Moved first, as the capacity, the log sink and the workers below are all built from the
    // stored options. Threads are created only in start.
    impl_->options = std::move(options);
    impl_->capacity = trendCapacity(impl_->options.historySeconds, impl_->options.intervalSeconds);
    if (!impl_->options.logDir.empty()) {
        impl_->logs = std::make_shared<LogSink>(impl_->options.logDir, impl_->options.logFormat,
                                                impl_->options.analyzers);
    }
    impl_->sinks = impl_->options.sinks;
    for (const AnalyzerSetup& setup : impl_->options.analyzers) {
        impl_->workers.push_back(std::make_unique<AnalyzerWorker>(
            setup, impl_->capacity,
            static_cast<std::int64_t>(std::llround(impl_->options.historySeconds * 1000))));
    }
}

// The threads use impl_, and destroying a std::thread that is still joinable would terminate the
// program, so they are joined before the members go.
Agent::~Agent() {
    stop();
}

bool Agent::start(std::string& error) {
    if (impl_->started) {
        return true;
    }
    error = analyzerPortsProblem(impl_->options.analyzers);
    if (!error.empty()) {
        return false;
    }
    if (!impl_->options.logDir.empty()) {
        impl_->logDirLock = toolkit::FolderLock::take(impl_->options.logDir, kLogFolder, error);
        if (impl_->logDirLock == nullptr) {
            return false;
        }
    }
    // Two agents counting into one state file would each overwrite the other's counters.
    const std::string& stateDir = impl_->options.stateDir;
    if (!stateDir.empty() && stateDir != impl_->options.logDir) {
        impl_->stateDirLock = toolkit::FolderLock::take(stateDir, kStateFolder, error);
        if (impl_->stateDirLock == nullptr) {
            return false;
        }
    }
    // Said at every start: a folder other users may write is where a link could be planted.
    const auto warnIfOpen = [this](const std::string& dir, const toolkit::LockedFolder& folder) {
        const std::string warning = toolkit::folderOpenWarning(dir, folder);
        if (!warning.empty() && impl_->options.report) {
            impl_->options.report(warning);
        }
    };
    if (!impl_->options.logDir.empty()) {
        warnIfOpen(impl_->options.logDir, kLogFolder);
    }
    if (!stateDir.empty() && stateDir != impl_->options.logDir) {
        warnIfOpen(stateDir, kStateFolder);
    }
    const std::int64_t nowMs = epochMs(WallClock::now());
    for (const auto& worker : impl_->workers) {
        if (!impl_->loadEnergy(*worker, nowMs, error)) {
            return false;
        }
    }
    if (!stateDir.empty()) {
        impl_->writer = std::make_unique<StateWriter>();
    }
    const auto report = [this](const std::string& line) {
        if (impl_->options.report) {
            impl_->options.report(line);
        }
    };
    if (impl_->logs != nullptr) {
        if (!impl_->logs->start(report, error)) {
            return false;
        }
        for (const auto& worker : impl_->workers) {
            impl_->fillHistory(*worker, impl_->logs->path(worker->setup.name), nowMs);
        }
    }
    for (const auto& sink : impl_->sinks) {
        if (!sink->start(report, error)) {
            return false;
        }
    }
    impl_->started = true;
    for (const auto& worker : impl_->workers) {
        AnalyzerWorker* analyzer = worker.get();
        analyzer->thread = toolkit::startWorkerThread([this, analyzer] { impl_->run(*analyzer); });
    }
    return true;
}

bool Agent::reopenLogs() {
    // Without a log folder there is nothing to reopen, which counts as success.
    if (impl_->logs == nullptr) {
        return true;
    }
    return impl_->logs->reopen([this](const std::string& line) {
        if (impl_->options.report) {
            impl_->options.report(line);
        }
    });
}

void Agent::stop() {
    impl_->stop.request();
    for (const auto& worker : impl_->workers) {
        if (worker->thread.joinable()) {
            worker->thread.join();
        }
    }
    impl_->saveAtStop();
}

double Agent::intervalSeconds() const {
    // The options do not change after construction, so no lock is needed.
    return impl_->options.intervalSeconds;
}

std::size_t Agent::historyCapacity() const {
    return impl_->capacity;
}

// Workers are locked one after another: each entry is consistent in itself, but the list is not a
// single instant across analyzers. The order is that of the options.
std::vector<AnalyzerStatus> Agent::statuses() const {
    std::vector<AnalyzerStatus> all;
    all.reserve(impl_->workers.size());
    for (const auto& worker : impl_->workers) {
        const std::lock_guard lock(worker->mutex);
        all.push_back(worker->status);
    }
    return all;
}

std::optional<AnalyzerStatus> Agent::status(std::string_view name) const {
    return impl_->withWorker(name, [](const AnalyzerWorker& worker) { return worker.status; });
}

std::optional<std::vector<TrendPoint>> Agent::history(std::string_view name,
                                                      std::size_t trendIndex) const {
    return impl_->withWorker(name, [trendIndex](const AnalyzerWorker& worker) {
        return worker.history.points(trendIndex);
    });
}

std::optional<TrendColumns> Agent::trend(std::string_view name,
                                         std::optional<std::int64_t> afterMs) const {
    return impl_->withWorker(
        name, [afterMs](const AnalyzerWorker& worker) { return worker.history.columns(afterMs); });
}

std::optional<Agent::EnergyDays> Agent::energyDays(std::string_view name, LocalDay today,
                                                   std::size_t count) const {
    return impl_->withWorker(name, [today, count](const AnalyzerWorker& worker) {
        return EnergyDays{worker.shown.status.sinceMs, lastDays(worker.shown.days, today, count)};
    });
}

std::optional<std::vector<std::pair<std::int64_t, TrendValues>>>
Agent::historyReadouts(std::string_view name, std::int64_t fromMs, std::int64_t toMs) const {
    return impl_->withWorker(name, [fromMs, toMs](const AnalyzerWorker& worker) {
        return worker.history.readouts(fromMs, toMs);
    });
}

std::optional<recording::LogStatus> Agent::logStatus() const {
    if (impl_->logs == nullptr) {
        return std::nullopt;
    }
    return impl_->logs->status();
}

// Empty while nothing has failed. Once set it stays, and the agent's owner has to ask for it, as
// no callback announces it.
std::optional<std::string> Agent::fatalError() const {
    const std::lock_guard lock(impl_->fatalMutex);
    return impl_->fatal;
}

} // namespace kelvane::agent
