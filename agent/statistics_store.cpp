/*
 * Stores finished minutes per analyzer in SQLite and reads them back as minute, hour or day steps.
 * StatisticsStore::open classifies the file by its header, sets a foreign one aside, creates the
 * tables in an empty one and hands over two connections, one for write and one for read. write
 * adds each minute to three tables in one transaction and then deletes what has aged out. read
 * takes hours as the raw material for days and joins them with the energy of the days table. The
 * SQL is built from kTrendItems, so the column order in stepColumns, bindStep and readStep has to
 * stay the same.
 */
#include "agent/statistics_store.h"

#include "agent/energy_state.h"
#include "toolkit/argument_values.h"
#include "toolkit/durable_file.h"

#include <sqlite3.h>

#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <utility>

namespace kelvane::agent {

namespace {

// "KLVS" in the file's header: a database of another program is never taken for ours.
constexpr int kApplicationId = 0x4b4c5653;
// createSchema stores this as user_version. fileKind refuses a file with a higher number and
// accepts an equal or lower one as it is.
constexpr int kSchemaVersion = 1;
// A reader or the writer waits this long for the other's lock (a checkpoint) before it fails.
constexpr int kBusyTimeoutMs = 2000;

// SQLite refuses to close a connection that still has unfinalized statements, so each one is held
// by this owner and ends with its scope.
struct StatementDeleter {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// The copy matters: the text belongs to the connection and may be overwritten by the next call on
// it.
std::string failure(sqlite3* db) {
    return sqlite3_errmsg(db);
}

// Compiles only the first statement of sql, as the rest is not asked for. The caller's statement
// is replaced on success alone.
bool prepare(sqlite3* db, const std::string& sql, Statement& statement, std::string& error) {
    sqlite3_stmt* made = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &made, nullptr) !=
        SQLITE_OK) {
        error = failure(db);
        return false;
    }
    statement.reset(made);
    return true;
}

// Runs all statements in sql in order and stops at the first failure, so a COMMIT at the end is
// reached only when everything before it worked.
bool execute(sqlite3* db, const std::string& sql, std::string& error) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        // The message is allocated by SQLite and must go back through sqlite3_free, which accepts
        // null.
        error = message != nullptr ? message : failure(db);
        sqlite3_free(message);
        return false;
    }
    return true;
}

// Steps a statement to its end; false with error at the first failure.
bool runToEnd(sqlite3* db, sqlite3_stmt* statement, std::string& error) {
    int result = SQLITE_ROW;
    while (result == SQLITE_ROW) {
        result = sqlite3_step(statement);
    }
    // A statement that has been stepped refuses new bindings until it is reset, and write uses the
    // same ones for many rows. The reset reports the failure of the last step again, so the error
    // text can still be read after it.
    sqlite3_reset(statement);
    if (result != SQLITE_DONE) {
        error = failure(db);
        return false;
    }
    return true;
}

// Column names come from constants in the code and are joined into the SQL text; analyzer names
// and numbers are bound as parameters instead.
std::string itemColumn(std::size_t item, std::string_view kind) {
    return std::string(kTrendItems[item]) + "_" + std::string(kind);
}

// bindStep and readStep walk mean, min and max in this order by hand, so a change here has to be
// made there too.
constexpr std::array<std::string_view, 3> kItemKinds = {"mean", "min", "max"};

// The columns of a step record after analyzer and start_ms, in the order bound and read.
std::string stepColumns() {
    std::string columns = "readouts";
    for (std::size_t item = 0; item < kTrendItems.size(); ++item) {
        for (const std::string_view kind : kItemKinds) {
            columns += ", " + itemColumn(item, kind);
        }
    }
    return columns + ", import_wh, export_wh";
}

// The item columns may be NULL, for a step in which the item had no value, while the energies may
// not. Without a rowid the rows lie in key order, by analyzer and then time, so a range read or a
// deletion by age walks neighbouring rows. The closing semicolon lets createSchema chain the
// statements.
std::string createStepTable(std::string_view table) {
    std::string sql = "CREATE TABLE " + std::string(table) +
                      " (analyzer INTEGER NOT NULL, start_ms INTEGER NOT NULL, readouts INTEGER "
                      "NOT NULL";
    for (std::size_t item = 0; item < kTrendItems.size(); ++item) {
        for (const std::string_view kind : kItemKinds) {
            sql += ", " + itemColumn(item, kind) + " REAL";
        }
    }
    return sql + ", import_wh REAL NOT NULL, export_wh REAL NOT NULL, PRIMARY KEY (analyzer, "
                 "start_ms)) WITHOUT ROWID;";
}

// Adds a step into its record: the means weighted by the readouts, the extremes of both, the
// energy summed. A value missing on one side (NULL) takes the other's.
std::string upsertStep(std::string_view table) {
    // In the update part a bare column name is the stored record and "excluded." is the incoming
    // one. All right-hand sides see the record as it was before the update, so the mean is
    // weighted with the old readouts although readouts is assigned first.
    std::string sql = "INSERT INTO " + std::string(table) + " (analyzer, start_ms, " +
                      stepColumns() + ") VALUES (?, ?, ?";
    // Three placeholders are already there; these are three for each item and two for the
    // energies.
    for (std::size_t n = 0; n < kTrendItems.size() * kItemKinds.size() + 2; ++n) {
        sql += ", ?";
    }
    sql += ") ON CONFLICT (analyzer, start_ms) DO UPDATE SET readouts = readouts + "
           "excluded.readouts";
    for (std::size_t item = 0; item < kTrendItems.size(); ++item) {
        const std::string mean = itemColumn(item, "mean");
        const std::string min = itemColumn(item, "min");
        const std::string max = itemColumn(item, "max");
        // The weighted mean as a step from the old one: 60 readouts with mean 230 joined by 20
        // with mean 234 give 230 + 4 * 20 / 80 = 231.
        sql += ", " + mean + " = CASE WHEN " + mean + " IS NULL THEN excluded." + mean +
               " WHEN excluded." + mean + " IS NULL THEN " + mean + " ELSE " + mean +
               " + (excluded." + mean + " - " + mean +
               ") * CAST(excluded.readouts AS REAL) / (readouts + excluded.readouts) END";
        // SQLite's min and max with two arguments return NULL as soon as one argument is NULL,
        // hence the coalesce on both sides. A stored NULL met by 5 becomes min(5, 5) = 5; NULL on
        // both sides stays NULL.
        sql += ", " + min + " = min(coalesce(" + min + ", excluded." + min +
               "), coalesce(excluded." + min + ", " + min + "))";
        sql += ", " + max + " = max(coalesce(" + max + ", excluded." + max +
               "), coalesce(excluded." + max + ", " + max + "))";
    }
    return sql + ", import_wh = import_wh + excluded.import_wh, export_wh = export_wh + "
                 "excluded.export_wh";
}

// startMs is passed apart from step because the same minute is also added to the hour table, under
// the start of its hour. Parameters count from 1, and the statement must come from upsertStep.
bool bindStep(sqlite3* db, sqlite3_stmt* statement, std::int64_t analyzer, std::int64_t startMs,
              const StepSummary& step, std::string& error) {
    int at = 1;
    sqlite3_bind_int64(statement, at++, analyzer);
    sqlite3_bind_int64(statement, at++, startMs);
    sqlite3_bind_int64(statement, at++, step.readouts);
    for (const ItemSummary& item : step.items) {
        for (const double value : {item.mean, item.min, item.max}) {
            // Without a readout of the item the three numbers mean nothing. As NULL they leave the
            // stored mean and extremes alone when the record is merged.
            if (item.count == 0) {
                sqlite3_bind_null(statement, at++);
            } else {
                sqlite3_bind_double(statement, at++, value);
            }
        }
    }
    sqlite3_bind_double(statement, at++, step.importWh);
    sqlite3_bind_double(statement, at++, step.exportWh);
    return runToEnd(db, statement, error);
}

// A step record as selected with "start_ms, " + stepColumns().
StepSummary readStep(sqlite3_stmt* statement) {
    // Result columns count from 0, unlike the parameters in bindStep.
    StepSummary step;
    int at = 0;
    step.startMs = sqlite3_column_int64(statement, at++);
    step.readouts = static_cast<std::uint32_t>(sqlite3_column_int64(statement, at++));
    for (ItemSummary& item : step.items) {
        // Looking at the mean is enough, since bindStep writes all three as NULL or none. The type
        // is asked before the value is fetched, because a conversion may leave it undefined.
        const bool held = sqlite3_column_type(statement, at) != SQLITE_NULL;
        // No count is stored per item, so an item with a value gets the readouts of the whole
        // step, even if it was present in fewer of them.
        item.count = held ? step.readouts : 0;
        item.mean = sqlite3_column_double(statement, at++);
        item.min = sqlite3_column_double(statement, at++);
        item.max = sqlite3_column_double(statement, at++);
    }
    step.importWh = sqlite3_column_double(statement, at++);
    step.exportWh = sqlite3_column_double(statement, at++);
    return step;
}

// Subtracts without overflow by stopping at the lowest value: the lowest value less 60000 stays
// the lowest value. minus must not be negative, or the sum in the comparison would itself
// overflow.
std::int64_t saturatedMinus(std::int64_t value, std::int64_t minus) {
    return value < std::numeric_limits<std::int64_t>::min() + minus
               ? std::numeric_limits<std::int64_t>::min()
               : value - minus;
}

// Closes the connection on each early return of StatisticsStore::open; release passes it on and
// leaves null, which sqlite3_close ignores.
struct Connection {
    sqlite3* db = nullptr;
    ~Connection() { sqlite3_close(db); }
    sqlite3* release() { return std::exchange(db, nullptr); }
};

// SQLite usually hands out a handle even when opening fails. It is put into connection at once, so
// the error text can be read from it and it still gets closed.
bool openConnection(const std::string& path, int flags, Connection& connection,
                    std::string& error) {
    const int result =
        sqlite3_open_v2(path.c_str(), &connection.db, flags | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (result != SQLITE_OK) {
        // The handle is null only when there was no memory for it; then the text comes from the
        // result code alone.
        error = connection.db != nullptr ? failure(connection.db) : sqlite3_errstr(result);
        return false;
    }
    // From here on error codes carry their detail in the higher bits, which is why fileKind masks
    // them.
    sqlite3_extended_result_codes(connection.db, 1);
    sqlite3_busy_timeout(connection.db, kBusyTimeoutMs);
    return true;
}

// One number of a pragma; nothing with code set when it cannot be read.
std::optional<std::int64_t> pragmaNumber(sqlite3* db, const std::string& name, int& code) {
    Statement statement;
    std::string ignored;
    code = SQLITE_OK;
    if (!prepare(db, "PRAGMA " + name, statement, ignored)) {
        // The code is taken while the failure is still the connection's latest, before the
        // statement is finalized on return.
        code = sqlite3_errcode(db);
        return std::nullopt;
    }
    if (sqlite3_step(statement.get()) != SQLITE_ROW) {
        code = sqlite3_errcode(db);
        return std::nullopt;
    }
    return sqlite3_column_int64(statement.get(), 0);
}

// Decides what StatisticsStore::open does: Ours is used, Empty gets its tables, Foreign is renamed
// and replaced, and Newer and Unreadable make it give up with the file left in place.
enum class FileKind : std::uint8_t { Ours, Empty, Foreign, Newer, Unreadable };

FileKind fileKind(sqlite3* db, std::string& error) {
    int code = SQLITE_OK;
    const auto id = pragmaNumber(db, "application_id", code);
    const auto version = id ? pragmaNumber(db, "user_version", code) : std::nullopt;
    const auto tables = version ? pragmaNumber(db, "schema_version", code) : std::nullopt;
    if (!tables) {
        error = failure(db);
        // The low byte is the primary code: SQLITE_CORRUPT_INDEX is 779, and 779 & 0xff is 11,
        // SQLITE_CORRUPT. Only these two codes condemn the content; a lock or a read error says
        // nothing about it, so such a file is not set aside.
        const int primary = code & 0xff;
        return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT ? FileKind::Foreign
                                                                     : FileKind::Unreadable;
    }
    // schema_version grows when tables are made. A database of another program that never set an
    // application id therefore has 0 and a nonzero number here, and falls through to Foreign.
    if (*id == 0 && *tables == 0) {
        return FileKind::Empty;
    }
    if (*id != kApplicationId) {
        error = "it is no statistics database of this program";
        return FileKind::Foreign;
    }
    if (*version > kSchemaVersion) {
        error = "it was made by a newer version of this program (schema " +
                std::to_string(*version) + ")";
        return FileKind::Newer;
    }
    return FileKind::Ours;
}

// Tables, application id and schema version are committed together, as both numbers live in the
// file's header and follow the transaction. If it is cut short, the next start finds an empty file
// again rather than half a schema.
bool createSchema(sqlite3* db, std::string& error) {
    return execute(db,
                   "BEGIN IMMEDIATE; "
                   "CREATE TABLE analyzers (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE); " +
                       createStepTable("minutes") + createStepTable("hours") +
                       "CREATE TABLE days (analyzer INTEGER NOT NULL, day INTEGER NOT NULL, "
                       "import_wh REAL NOT NULL, export_wh REAL NOT NULL, PRIMARY KEY "
                       "(analyzer, day)) WITHOUT ROWID; "
                       "PRAGMA application_id = " +
                       std::to_string(kApplicationId) +
                       "; PRAGMA user_version = " + std::to_string(kSchemaVersion) + "; COMMIT;",
                   error);
}

// Sets a file that is not ours aside, with the log files SQLite keeps beside it.
bool setAside(const std::string& path, std::int64_t nowMs, std::string& error) {
    // The connection to path must be closed before this. The logs move first and keep their
    // suffix, so they still match the renamed database and do not meet the new one at path. Only
    // the rename of the database itself decides the result.
    const std::string aside = damagedPathOf(path, nowMs);
    for (const std::string_view suffix : {"-wal", "-shm"}) {
        std::error_code ignored;
        if (std::filesystem::exists(path + std::string(suffix), ignored)) {
            std::string unused;
            toolkit::renameFile(path + std::string(suffix), aside + std::string(suffix), unused);
        }
    }
    return toolkit::renameFile(path, aside, error);
}

} // namespace

std::string statisticsPath(const std::string& stateFolder) {
    return stateFolder + "/" + std::string(kStatisticsFileName);
}

StatisticsStore::StatisticsStore(sqlite3* writer, sqlite3* reader)
    : writer_(writer), reader_(reader) {}

// The statements are locals of write and read, so none is left to keep a connection from closing
// once those calls have returned.
StatisticsStore::~StatisticsStore() {
    sqlite3_close(reader_);
    sqlite3_close(writer_);
}

std::unique_ptr<StatisticsStore> StatisticsStore::open(const std::string& path, std::int64_t nowMs,
                                                       std::string& note, std::string& error) {
    // SQLite follows no link to the database or its logs either; this names the one found.
    for (const std::string_view suffix : {"", "-wal", "-shm"}) {
        const std::string file = path + std::string(suffix);
        std::error_code ignored;
        if (std::filesystem::is_symlink(file, ignored)) {
            error = toolkit::quoted(file) + " is a symbolic link; it is not followed";
            return nullptr;
        }
    }
    Connection writer;
    const int create = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    if (!openConnection(path, create, writer, error)) {
        error = "cannot open " + path + ": " + error;
        return nullptr;
    }
    std::string why;
    FileKind kind = fileKind(writer.db, why);
    if (kind == FileKind::Foreign) {
        // Closed before the rename, or this connection would go on with the renamed file. release
        // leaves the holder empty for the second opening.
        sqlite3_close(writer.release());
        if (!setAside(path, nowMs, error)) {
            error =
                path + " is no statistics database (" + why + ") and cannot be set aside: " + error;
            return nullptr;
        }
        note = path + " was no statistics database (" + why + "); it is kept as " +
               damagedPathOf(path, nowMs) + " and the statistics start afresh";
        if (!openConnection(path, create, writer, error)) {
            error = "cannot open " + path + ": " + error;
            return nullptr;
        }
        // The fresh file is classified as well. If it is anything but Ours or Empty, the next
        // check refuses it, so a file is set aside at most once per call.
        kind = fileKind(writer.db, why);
    }
    if (kind != FileKind::Ours && kind != FileKind::Empty) {
        error = "cannot use " + path + ": " + why;
        return nullptr;
    }
    // The write-ahead log lets readers go on during a write; FULL flushes it at each commit, so
    // a minute once written survives a power cut too.
    if (!execute(writer.db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;", error) ||
        (kind == FileKind::Empty && !createSchema(writer.db, error))) {
        error = "cannot set up " + path + ": " + error;
        return nullptr;
    }
    // Opened only after the writer has set the journal mode and made the tables. It is opened for
    // reading and writing because a reader in write-ahead-log mode also updates the shared-memory
    // file; query_only then keeps its statements from changing data.
    Connection reader;
    if (!openConnection(path, SQLITE_OPEN_READWRITE, reader, error) ||
        !execute(reader.db, "PRAGMA query_only = 1;", error)) {
        error = "cannot open " + path + " for reading: " + error;
        return nullptr;
    }
    return std::unique_ptr<StatisticsStore>(
        new StatisticsStore(writer.release(), reader.release()));
}

bool StatisticsStore::write(std::span<const AnalyzerMinute> minutes, std::int64_t nowMs,
                            const StatisticsRetention& retention, std::string& error) {
    // All statements are prepared before the transaction begins, so a failure there leaves nothing
    // to roll back.
    Statement addAnalyzer, findAnalyzer, addMinute, addHour, addDay, allAnalyzers, dropMinutes,
        dropHours, dropDays;
    const bool prepared =
        prepare(writer_, "INSERT OR IGNORE INTO analyzers (name) VALUES (?)", addAnalyzer, error) &&
        prepare(writer_, "SELECT id FROM analyzers WHERE name = ?", findAnalyzer, error) &&
        prepare(writer_, upsertStep("minutes"), addMinute, error) &&
        prepare(writer_, upsertStep("hours"), addHour, error) &&
        prepare(writer_,
                "INSERT INTO days (analyzer, day, import_wh, export_wh) VALUES (?, ?, ?, ?) ON "
                "CONFLICT (analyzer, day) DO UPDATE SET import_wh = import_wh + "
                "excluded.import_wh, export_wh = export_wh + excluded.export_wh",
                addDay, error) &&
        prepare(writer_, "SELECT id FROM analyzers", allAnalyzers, error) &&
        prepare(writer_, "DELETE FROM minutes WHERE analyzer = ? AND start_ms < ?", dropMinutes,
                error) &&
        prepare(writer_, "DELETE FROM hours WHERE analyzer = ? AND start_ms < ?", dropHours,
                error) &&
        prepare(writer_, "DELETE FROM days WHERE analyzer = ? AND day < ?", dropDays, error);
    // IMMEDIATE takes the write lock at the start, so waiting for it happens here and not in the
    // middle of the work.
    if (!prepared || !execute(writer_, "BEGIN IMMEDIATE", error)) {
        return false;
    }
    // The work sits in a lambda so that each early return passes the one rollback below.
    const auto written = [&] {
        // Spares the two name statements for further minutes of the same analyzer within this
        // call.
        std::map<std::string, std::int64_t, std::less<>> ids;
        for (const AnalyzerMinute& entry : minutes) {
            auto found = ids.find(entry.analyzer);
            if (found == ids.end()) {
                // The insert does nothing for a known name, so the select after it finds the id of
                // old and new analyzers alike.
                for (sqlite3_stmt* statement : {addAnalyzer.get(), findAnalyzer.get()}) {
                    sqlite3_bind_text(statement, 1, entry.analyzer.data(),
                                      static_cast<int>(entry.analyzer.size()), SQLITE_TRANSIENT);
                }
                if (!runToEnd(writer_, addAnalyzer.get(), error)) {
                    return false;
                }
                if (sqlite3_step(findAnalyzer.get()) != SQLITE_ROW) {
                    error = failure(writer_);
                    sqlite3_reset(findAnalyzer.get());
                    return false;
                }
                found =
                    ids.emplace(entry.analyzer, sqlite3_column_int64(findAnalyzer.get(), 0)).first;
                // The id has been copied out. Left on its row, the statement would refuse the next
                // name.
                sqlite3_reset(findAnalyzer.get());
            }
            // The minute goes into its minute, hour and day records, and all three add up. Passing
            // the same minute again after a successful call counts it twice: 2 Wh become 4. After
            // a failed call it can be passed again, since nothing was kept.
            const StepSummary& minute = entry.minute;
            const std::int64_t id = found->second;
            sqlite3_bind_int64(addDay.get(), 1, id);
            sqlite3_bind_int64(addDay.get(), 2, localDayOf(minute.startMs));
            sqlite3_bind_double(addDay.get(), 3, minute.importWh);
            sqlite3_bind_double(addDay.get(), 4, minute.exportWh);
            if (!bindStep(writer_, addMinute.get(), id, minute.startMs, minute, error) ||
                !bindStep(writer_, addHour.get(), id, stepStartMs(minute.startMs, kHourMs), minute,
                          error) ||
                !runToEnd(writer_, addDay.get(), error)) {
                return false;
            }
        }
        // Row by row through each analyzer's key: the file is never rewritten.
        std::vector<std::int64_t> all;
        // The ids are taken from the table and not from the batch, so records of analyzers that no
        // longer send anything age out too. The analyzers' own rows stay.
        int listed = SQLITE_ROW;
        while ((listed = sqlite3_step(allAnalyzers.get())) == SQLITE_ROW) {
            all.push_back(sqlite3_column_int64(allAnalyzers.get(), 0));
        }
        if (listed != SQLITE_DONE) {
            error = failure(writer_);
            return false;
        }
        // The days follow the cutoff of the hours. If it falls at 15:00 of some day, hours that
        // start before 15:00 go, but the day's own record stays, because only earlier days are
        // deleted.
        const std::int64_t hoursFrom = saturatedMinus(nowMs, retention.hoursMs);
        const std::pair<sqlite3_stmt*, std::int64_t> drops[] = {
            {dropMinutes.get(), saturatedMinus(nowMs, retention.minutesMs)},
            {dropHours.get(), hoursFrom},
            {dropDays.get(), localDayOf(hoursFrom)}};
        for (const std::int64_t id : all) {
            for (const auto& [statement, before] : drops) {
                sqlite3_bind_int64(statement, 1, id);
                sqlite3_bind_int64(statement, 2, before);
                if (!runToEnd(writer_, statement, error)) {
                    return false;
                }
            }
        }
        return execute(writer_, "COMMIT", error);
    }();
    // After some failures, such as a full disk, SQLite has already rolled back and is in
    // autocommit again; a ROLLBACK would then fail. Its message is dropped so that error keeps the
    // first cause.
    if (!written && sqlite3_get_autocommit(writer_) == 0) {
        std::string ignored;
        execute(writer_, "ROLLBACK", ignored);
    }
    return written;
}

bool StatisticsStore::read(std::string_view analyzer, StatisticsStep step, std::int64_t fromMs,
                           std::int64_t toMs, std::vector<StepSummary>& steps,
                           std::string& error) const {
    steps.clear();
    const bool days = step == StatisticsStep::Day;
    // For days this picks the hours, which are grouped further down.
    const std::string table = step == StatisticsStep::Minute ? "minutes" : "hours";
    // An unknown analyzer makes this NULL, which equals no row: the answer is then empty and still
    // a success.
    const std::string id = "(SELECT id FROM analyzers WHERE name = ?1)";
    // Minutes and hours: those that start after fromMs less a step, to toMs; days: the hours of
    // the local days from that of fromMs to that of toMs.
    const LocalDay firstDay = localDayOf(withinLocalClock(fromMs));
    const LocalDay lastDay = localDayOf(withinLocalClock(toMs));
    // With one-minute steps and fromMs at 10:00:30, after is 09:59:30, so the minute of 10:00 is
    // included and that of 09:59 is not. For days the 1 ms less lets the strict comparison include
    // an hour that starts exactly with the day.
    const std::int64_t after =
        days ? localDayStartMs(firstDay) - 1
             : saturatedMinus(fromMs, step == StatisticsStep::Minute ? kMinuteMs : kHourMs);
    const std::int64_t until = days ? localDayStartMs(lastDay + 1) - 1 : toMs;
    // Readers share one connection, and its transaction belongs to all of them: a second BEGIN
    // before the COMMIT would fail. The lock is therefore held to the end, and the statement,
    // declared after it, is finalized before it is released.
    const std::lock_guard lock(readMutex_);
    Statement select;
    if (!prepare(reader_,
                 "SELECT start_ms, " + stepColumns() + " FROM " + table + " WHERE analyzer = " +
                     id + " AND start_ms > ?2 AND start_ms <= ?3 ORDER BY start_ms",
                 select, error)) {
        return false;
    }
    sqlite3_bind_text(select.get(), 1, analyzer.data(), static_cast<int>(analyzer.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_int64(select.get(), 2, after);
    sqlite3_bind_int64(select.get(), 3, until);
    // One read transaction for both tables: the days agree with the hours.
    if (!execute(reader_, "BEGIN", error)) {
        return false;
    }
    // A plain BEGIN takes its snapshot at the first row read, and the second query then sees the
    // same state, even if a write commits between the two.
    const auto done = [&] {
        int result = SQLITE_ROW;
        while ((result = sqlite3_step(select.get())) == SQLITE_ROW) {
            steps.push_back(readStep(select.get()));
        }
        if (result != SQLITE_DONE) {
            error = failure(reader_);
            return false;
        }
        if (!days) {
            return true;
        }
        Statement energy;
        if (!prepare(reader_,
                     "SELECT day, import_wh, export_wh FROM days WHERE analyzer = " + id +
                         " AND day >= ?2 AND day <= ?3 ORDER BY day",
                     energy, error)) {
            return false;
        }
        sqlite3_bind_text(energy.get(), 1, analyzer.data(), static_cast<int>(analyzer.size()),
                          SQLITE_TRANSIENT);
        sqlite3_bind_int64(energy.get(), 2, firstDay);
        sqlite3_bind_int64(energy.get(), 3, lastDay);
        std::vector<DayEnergy> energies;
        while ((result = sqlite3_step(energy.get())) == SQLITE_ROW) {
            energies.push_back({static_cast<LocalDay>(sqlite3_column_int64(energy.get(), 0)),
                                sqlite3_column_double(energy.get(), 1),
                                sqlite3_column_double(energy.get(), 2)});
        }
        if (result != SQLITE_DONE) {
            error = failure(reader_);
            return false;
        }
        // The hour records and the energy per local date are joined into one step per day,
        // replacing the hours in steps.
        steps = groupIntoDays(steps, energies);
        return true;
    }();
    // Runs after a failure too: an open read transaction would pin the old snapshot and keep the
    // write-ahead log from being reused.
    std::string ignored;
    execute(reader_, "COMMIT", ignored);
    if (!done) {
        // The caller gets the whole range or nothing, not the rows read before the failure.
        steps.clear();
    }
    return done;
}

} // namespace kelvane::agent
