// A real InfluxDB 1.x (Debian's influxd) for the tests, on a loopback port of its own with its
// data in a temporary folder; optionally with authentication and one admin user. It can be
// stopped and started again on the same port and data, as a database that goes away and returns.
#pragma once

#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_process.h"

#include <memory>
#include <string>

namespace kelvane::test {

inline constexpr const char* kInfluxd = "/usr/bin/influxd";

struct InfluxServerOptions {
    std::string user; // with password: authentication on, this user the admin
    std::string password;
    std::size_t maxBodyBytes = 0; // a write's limit (413 beyond it); 0: influxd's own
    bool tls = false; // https only, with a certificate for 127.0.0.1 made at construction
};

class InfluxServer {
  public:
    explicit InfluxServer(InfluxServerOptions options = {});
    // Starts influxd (again); false if it does not listen within the patience. The first start
    // with a user creates it.
    bool start();
    void stop(); // by its pid, SIGTERM, waited for
    std::uint16_t port() const { return port_; }
    // With tls: the certificate, which is its own CA.
    std::string certificate() const { return dir_.file("influx.crt"); }
    // A statement of InfluxQL on /query (as the admin where there is one), in database db.
    HttpReply query(const std::string& statement, const std::string& db = {});
    // Line protocol on /write, nanosecond precision.
    HttpReply write(const std::string& db, const std::string& lines);

  private:
    std::string login() const;
    HttpReply post(const std::string& target, const std::string& body);
    InfluxServerOptions options_;
    TempDir dir_;
    std::uint16_t port_;
    bool userMade_ = false;
    std::unique_ptr<ToolProcess> process_;
};

} // namespace kelvane::test
