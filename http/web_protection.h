// A web config file (web_config.h) made into what the server needs: the TLS context and the
// basic authentication gate. Checked whole at start, so a fault is refused before serving.
#pragma once

#include "http/http_server.h"

#include <cstddef>
#include <string>
#include <vector>

namespace kelvane::http {

struct WebProtection {
    Protection protection;
    bool tls = false;
    bool clientCertificates = false; // TLS requires a verified client certificate
    std::size_t users = 0;           // basic_auth_users
    // What may be wrong but is taken: a certificate out of its time of validity.
    std::vector<std::string> warnings;
};

// false and error "PATH:LINE: what is wrong" for a file that cannot be read or used: its YAML,
// its keys, an unreadable certificate, a key that does not match it, a hash that is no bcrypt.
// The Windows build refuses every web config: it has neither OpenSSL nor a crypt library to
// check bcrypt hashes with.
bool loadWebProtection(const std::string& path, WebProtection& protection, std::string& error);

} // namespace kelvane::http
