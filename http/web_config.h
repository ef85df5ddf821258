// The web config file: TLS and basic authentication for serve's HTTP, in the YAML format of
// Prometheus's exporter toolkit, so one file format matches Prometheus's scrape configuration:
//
//   tls_server_config:
//     cert_file: serve.crt          # PEM, the server's certificate (and its chain)
//     key_file: serve.key           # PEM, its private key
//     client_ca_file: clients.crt   # optional: CAs for client certificates
//     client_auth_type: RequireAndVerifyClientCert
//     min_version: TLS13            # optional: TLS12 (the default) or TLS13
//   basic_auth_users:
//     prometheus: $2y$10$...        # bcrypt hashes
//
// Relative file names are taken from the web config's own folder. Keys of the format that serve
// does not take (inline cert and key, cipher lists, http_server_config, rate_limit) are refused
// by name rather than ignored. Parsed with yaml-cpp; Linux build only.
#pragma once

#include "http/basic_auth.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::http {

enum class ClientAuthType {
    NoClientCert,
    RequestClientCert,
    RequireAnyClientCert,
    VerifyClientCertIfGiven,
    RequireAndVerifyClientCert,
};

enum class TlsVersion { Tls12, Tls13 };

struct TlsServerConfig {
    std::string certFile, keyFile, clientCaFile; // as resolved against the config's folder
    ClientAuthType clientAuth = ClientAuthType::NoClientCert;
    TlsVersion minVersion = TlsVersion::Tls12;
    int certLine = 0, keyLine = 0, clientCaLine = 0; // 1-based lines in the file, for messages
};

struct WebConfig {
    std::string path; // the file, as named in messages
    std::optional<TlsServerConfig> tls;
    std::vector<BasicAuthUser> users;
};

// Parses text, read from path, into config; false and error "PATH:LINE: what is wrong" for a
// fault: YAML that does not parse, an unknown or unsupported key, a missing cert_file or
// key_file, an unknown client_auth_type or min_version, a user twice, a user name with ':', a
// hash that is no bcrypt hash. Files are not opened here (see makeTlsContext).
bool parseWebConfig(std::string_view text, const std::string& path, WebConfig& config,
                    std::string& error);
// The same for a file; an unreadable one is an error naming it.
bool loadWebConfig(const std::string& path, WebConfig& config, std::string& error);

} // namespace kelvane::http
