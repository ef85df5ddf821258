/*
 * Writes the configuration of an influxd into a temporary folder, runs it as a child process and
 * talks to it over plain HTTP or, with TLS, through curl. The port and the configuration are
 * settled once at construction, so a start after a stop finds the same address, data and log.
 * Statements and line protocol share one path: the public calls build a target with the login in
 * it, and the private post chooses the transport. A first successful start has to come before
 * them, because it creates the user whose login they append.
 */
#include "tests/support/influx_server.h"

#include "tests/support/test_certificate.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <unistd.h>

namespace kelvane::test {

namespace {

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

InfluxServer::InfluxServer(InfluxServerOptions options)
    : options_(std::move(options)), dir_("influx"), port_(freeLoopbackPort()) {
    const std::string& d = dir_.path();
    std::string http;
    // The limit belongs to the [http] section, so it is gathered here and put in after that
    // section's own settings.
    if (options_.maxBodyBytes > 0) {
        http += "  max-body-size = " + std::to_string(options_.maxBodyBytes) + "\n";
    }
    if (options_.tls && makeTestCertificate(dir_, "influx")) {
        // influxd takes the certificate and its key from one file.
        dir_.write("influx.pem",
                   fileText(dir_.file("influx.crt")) + fileText(dir_.file("influx.key")));
        http +=
            "  https-enabled = true\n  https-certificate = \"" + dir_.file("influx.pem") + "\"\n";
    }
    // The bind-address ahead of the sections is influxd's backup service, a second listener beside
    // HTTP. A free port keeps two servers off its fixed default.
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
                                    std::to_string(port_) + "\"\n  log-enabled = false\n" + http +
                                    (options_.user.empty() ? "" : "  auth-enabled = true\n") +
                                    "[logging]\n  level = \"warn\"\n"
                                    "[monitor]\n  store-enabled = false\n"
                                    "[continuous_queries]\n  enabled = false\n");
}

// Call stop before a restart: the assignment to process_ destroys an earlier process only after
// the new one is launched, while the port is still taken.
bool InfluxServer::start() {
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
    // The user is stored in the meta folder and outlives a restart, so it is made once. The flag
    // is set only on status 200, and a failed creation is tried again at the next start.
    if (!options_.user.empty() && !userMade_) {
        // With no user yet, influxd takes exactly this statement without a login.
        const HttpReply made =
            post("/query?q=" + urlEncoded("CREATE USER \"" + options_.user + "\" WITH PASSWORD '" +
                                          options_.password + "' WITH ALL PRIVILEGES"),
                 {});
        userMade_ = made.status == 200;
        return userMade_;
    }
    return true;
}

// Waiting for the end frees the port and the data files for the next start. Does nothing when no
// process is held.
void InfluxServer::stop() {
    if (process_) {
        process_->signal(SIGTERM);
        process_->finish();
        process_.reset();
    }
}

// Begins with "&", so it can only follow a target that already has a parameter.
std::string InfluxServer::login() const {
    return options_.user.empty()
               ? std::string()
               : "&u=" + urlEncoded(options_.user) + "&p=" + urlEncoded(options_.password);
}

HttpReply InfluxServer::query(const std::string& statement, const std::string& db) {
    std::string target = "/query?epoch=ns&q=" + urlEncoded(statement) + login();
    if (!db.empty()) {
        target += "&db=" + db;
    }
    return post(target, {});
}

HttpReply InfluxServer::write(const std::string& db, const std::string& lines) {
    return post("/write?db=" + db + "&precision=ns" + login(), lines);
}

HttpReply InfluxServer::post(const std::string& target, const std::string& body) {
    if (!options_.tls) {
        return httpPost(port_, target, body);
    }
    // curl speaks TLS; its -w line after the body gives the status.
    ToolProcess curl("/usr/bin/curl",
                     {"-sS", "--cacert", certificate(), "--data-binary", body, "-w",
                      "\n%{http_code}", "https://127.0.0.1:" + std::to_string(port_) + target});
    curl.finish();
    HttpReply reply;
    const std::string& out = curl.out();
    // The status is searched from the end because a body may hold line feeds itself: "ok\n204" is
    // cut at 2 into body "ok" and status 204. Without a response curl writes 000, which gives
    // status 0.
    const std::size_t cut = out.rfind('\n');
    if (cut != std::string::npos) {
        reply.body = out.substr(0, cut);
        reply.status = std::atoi(out.c_str() + cut + 1);
    }
    return reply;
}

} // namespace kelvane::test
