/*
 * Builds the server's protection from a web config path. The file is parsed first, then the TLS
 * context and the password gate are made, each only if the config asks for it. A false return may
 * leave protection partly filled, so it is to be used only after true.
 */
#include "http/web_protection.h"

#include "http/basic_auth.h"
#include "http/tls_context.h"
#include "http/web_config.h"

namespace kelvane::http {

bool loadWebProtection(const std::string& path, WebProtection& protection, std::string& error) {
    protection = WebProtection{};
    WebConfig config;
    if (!loadWebConfig(path, config, error)) {
        return false;
    }
    if (config.tls) {
        protection.protection.tls = makeTlsContext(*config.tls, path, error);
        if (protection.protection.tls == nullptr) {
            return false;
        }
        protection.tls = true;
        if (std::string warning =
                certificateTimeWarning(*protection.protection.tls, *config.tls, path);
            !warning.empty()) {
            protection.warnings.push_back(std::move(warning));
        }
        protection.clientCertificates =
            config.tls->clientAuth == ClientAuthType::RequireAndVerifyClientCert;
    }
    if (!config.users.empty()) {
        // Counted before the list is moved into BasicAuth::create.
        protection.users = config.users.size();
        protection.protection.gate = BasicAuth::create(std::move(config.users), error);
        if (protection.protection.gate == nullptr) {
            // Puts the path in front of the gate's message.
            error = path + ": " + error;
            return false;
        }
    }
    return true;
}

} // namespace kelvane::http
