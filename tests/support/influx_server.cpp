/*
 * Runs influxd as a child process and talks to it over HTTP. The constructor only picks ports and
 * writes the configuration; start() launches the process, waits for its port and creates the admin
 * user if one is wanted, and query() and write() need it running. Folder and port belong to the
 * object and not to the process, so a start() after stop() finds the same data.
 */
#include "tests/support/influx_server.h"

#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace kelvane::test {

InfluxServer::InfluxServer(InfluxServerOptions options)
    : options_(std::move(options)), dir_("influx"), port_(freeLoopbackPort()) {
    const std::string& d = dir_.path();
    // The top-level bind-address is influxd's RPC port for backup and restore, which has a fixed
    // default; a free port here lets several servers run side by side.
    dir_.write("influxdb.conf", "reporting-disabled = true\n"
                                "bind-address = \"127.0.0.1:" +
                                    std::to_string(freeLoopbackPort()) +
                                    "\"\n"
                                    "[meta]\n  dir = \"" +
                                    d +
                                    "/meta\"\n"
                                    "[data]\n  dir = \"" +
                                    d + "/data\"\n  wal-dir = \"" + d +
                                    "/wal\"\n  query-log-enabled = false\n"
                                    "[http]\n  bind-address = \"127.0.0.1:" +
                                    std::to_string(port_) + "\"\n  log-enabled = false\n" +
                                    (options_.user.empty() ? "" : "  auth-enabled = true\n") +
                                    "[logging]\n  level = \"warn\"\n"
                                    "[monitor]\n  store-enabled = false\n"
                                    "[continuous_queries]\n  enabled = false\n");
}

bool InfluxServer::start() {
    // Appending keeps the log of earlier starts.
    const int log =
        ::open(dir_.file("influxd.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    process_ =
        std::make_unique<ToolProcess>(ToolLaunch{.program = kInfluxd,
                                                 .args = {"-config", dir_.file("influxdb.conf")},
                                                 .out = log,
                                                 .err = log,
                                                 .fileSizeLimit = -1,
                                                 .environment = {}});
    ::close(log);
    if (!process_->started() || !waitForListener(port_)) {
        return false;
    }
    // Done once: the user is stored in the data folder and outlives a restart. After a failed
    // attempt userMade_ stays false, so the next start() tries again.
    if (!options_.user.empty() && !userMade_) {
        // With no user yet, influxd takes exactly this statement without a login.
        const HttpReply made = httpPost(
            port_,
            "/query?q=" + urlEncoded("CREATE USER \"" + options_.user + "\" WITH PASSWORD '" +
                                     options_.password + "' WITH ALL PRIVILEGES"),
            {});
        userMade_ = made.status == 200;
        return userMade_;
    }
    return true;
}

void InfluxServer::stop() {
    if (process_) {
        process_->signal(SIGTERM);
        // Waited for before the reset, so that port and data folder are free for the next start().
        process_->finish();
        process_.reset();
    }
}

std::string InfluxServer::login() const {
    // Begins with an ampersand, so it has to follow another parameter in the query string.
    return options_.user.empty()
               ? std::string()
               : "&u=" + urlEncoded(options_.user) + "&p=" + urlEncoded(options_.password);
}

HttpReply InfluxServer::query(const std::string& statement, const std::string& db) {
    std::string target = "/query?epoch=ns&q=" + urlEncoded(statement) + login();
    if (!db.empty()) {
        // Put in unencoded, so db has to be a name that needs no escaping.
        target += "&db=" + db;
    }
    return httpPost(port_, target, {});
}

HttpReply InfluxServer::write(const std::string& db, const std::string& lines) {
    return httpPost(port_, "/write?db=" + db + "&precision=ns" + login(), lines);
}

} // namespace kelvane::test
