/*
 * Turns the parsed TLS settings into a ready OpenSSL server context, and words a warning when its
 * certificate is out of date. makeTlsContext works in a fixed order: protocol limits, certificate,
 * key, then client certificates. The key is compared with a certificate that must already be
 * loaded. The first fault ends it with nullptr and a message built from where() and, if OpenSSL
 * gave a cause, reason(). certificateTimeWarning reads the certificate back from the finished
 * context.
 */
#include "http/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <ctime>
#include <fstream>

namespace kelvane::http {

namespace {

namespace ssl = boost::asio::ssl;

std::string where(const std::string& path, int line) {
    return path + ":" + std::to_string(line) + ": ";
}

// Takes the text from the error code, then empties OpenSSL's per-thread error queue, so that a
// later call on this thread does not find the old entries.
std::string reason(const boost::system::error_code& failure) {
    std::string text = failure.message();
    ERR_clear_error();
    return text;
}

// Only tries to open the file, so that "cannot read" and "holds no usable PEM" become separate
// messages.
bool readable(const std::string& file) {
    return std::ifstream(file, std::ios::binary).good();
}

} // namespace

std::shared_ptr<TlsContext> makeTlsContext(const TlsServerConfig& config, const std::string& path,
                                           std::string& error) {
    ssl::context context(ssl::context::tls_server);
    SSL_CTX* native = context.native_handle();
    SSL_CTX_set_min_proto_version(native, config.minVersion == TlsVersion::Tls13 ? TLS1_3_VERSION
                                                                                 : TLS1_2_VERSION);
    // No compression (CRIME), no renegotiation a client could start over and over.
    context.set_options(ssl::context::default_workarounds | ssl::context::no_compression |
                        ssl::context::single_dh_use);
    // SSL_CTX_set_options adds to the bits already set, so the options given through Asio above
    // stay in force.
    SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // An encrypted key is refused rather than asked for on a terminal a daemon does not have.
    context.set_password_callback(
        [](std::size_t, ssl::context::password_purpose) { return std::string(); });

    boost::system::error_code failure;
    if (!readable(config.certFile)) {
        error = where(path, config.certLine) + "cannot read cert_file " + config.certFile;
        return nullptr;
    }
    context.use_certificate_chain_file(config.certFile, failure);
    if (failure) {
        error = where(path, config.certLine) + "cert_file " + config.certFile +
                " holds no usable PEM certificate: " + reason(failure);
        return nullptr;
    }
    if (!readable(config.keyFile)) {
        error = where(path, config.keyLine) + "cannot read key_file " + config.keyFile;
        return nullptr;
    }
    // A key of the certificate's type is compared while it loads and fails with the mismatch
    // reason. A key of another type, such as an EC key beside an RSA certificate, can load without
    // that comparison, so SSL_CTX_check_private_key is asked as well.
    context.use_private_key_file(config.keyFile, ssl::context::pem, failure);
    // OpenSSL compares the key with the certificate as it takes it.
    if ((failure && ERR_GET_REASON(static_cast<unsigned long>(failure.value())) ==
                        X509_R_KEY_VALUES_MISMATCH) ||
        (!failure && SSL_CTX_check_private_key(native) != 1)) {
        // reason() is not called on this path, so the queue is emptied here.
        ERR_clear_error();
        error = where(path, config.keyLine) + "key_file " + config.keyFile +
                " is not the key of cert_file " + config.certFile;
        return nullptr;
    }
    if (failure) {
        error = where(path, config.keyLine) + "key_file " + config.keyFile +
                " holds no usable unencrypted PEM private key: " + reason(failure);
        return nullptr;
    }

    ssl::verify_mode mode = ssl::verify_none;
    // Tells apart cases that share a mode: RequestClientCert and VerifyClientCertIfGiven both set
    // verify_peer, but only the second keeps OpenSSL's verdict on the certificate.
    bool verifies = false;
    switch (config.clientAuth) {
    case ClientAuthType::NoClientCert:
        break;
    case ClientAuthType::RequestClientCert:
        mode = ssl::verify_peer;
        break;
    case ClientAuthType::RequireAnyClientCert:
        // verify_fail_if_no_peer_cert has effect only together with verify_peer, which on its own
        // lets a client without a certificate through.
        mode = ssl::verify_peer | ssl::verify_fail_if_no_peer_cert;
        break;
    case ClientAuthType::VerifyClientCertIfGiven:
        mode = ssl::verify_peer;
        verifies = true;
        break;
    case ClientAuthType::RequireAndVerifyClientCert:
        mode = ssl::verify_peer | ssl::verify_fail_if_no_peer_cert;
        verifies = true;
        break;
    }
    if (!config.clientCaFile.empty()) {
        if (!readable(config.clientCaFile)) {
            error = where(path, config.clientCaLine) + "cannot read client_ca_file " +
                    config.clientCaFile;
            return nullptr;
        }
        context.load_verify_file(config.clientCaFile, failure);
        // The same file is read twice for two uses: load_verify_file fills the store that
        // certificates are verified against, and this list holds the CA names sent to clients when
        // a certificate is asked for.
        STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(config.clientCaFile.c_str());
        if (failure || names == nullptr) {
            // The names may have loaded although the store did not; until the context takes the
            // list it has to be freed here.
            if (names != nullptr) {
                sk_X509_NAME_pop_free(names, X509_NAME_free);
            }
            error = where(path, config.clientCaLine) + "client_ca_file " + config.clientCaFile +
                    " holds no usable PEM certificate" +
                    (failure ? ": " + reason(failure) : std::string());
            ERR_clear_error();
            return nullptr;
        }
        SSL_CTX_set_client_CA_list(native, names); // the context owns the list from here
    }
    context.set_verify_mode(mode);
    if (!verifies && mode != ssl::verify_none) {
        // Asked for but not verified: any certificate will do, as the type says.
        context.set_verify_callback([](bool, ssl::verify_context&) { return true; });
    }
    return std::make_shared<TlsContext>(std::move(context));
}

std::string certificateTimeWarning(TlsContext& tls, const TlsServerConfig& config,
                                   const std::string& path) {
    // A get0 call lends the pointer: the context keeps ownership, so it is not freed here.
    const X509* certificate = SSL_CTX_get0_certificate(tls.native().native_handle());
    if (certificate == nullptr) {
        return {};
    }
    const auto stamp = [](const ASN1_TIME* time) {
        std::tm parts{};
        if (ASN1_TIME_to_tm(time, &parts) != 1) {
            return std::string("?");
        }
        // The text takes 23 characters and a terminator, as in "2031-05-04 12:00:00 UTC".
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
        return std::string(text);
    };
    const std::string named = where(path, config.certLine) + "the certificate of cert_file " +
                              config.certFile;
    // The comparison is negative for a time that has passed, positive for one to come and 0 for a
    // date it cannot read, so an unreadable date gives no warning.
    if (X509_cmp_current_time(X509_get0_notAfter(certificate)) < 0) {
        return named + " expired on " + stamp(X509_get0_notAfter(certificate)) +
               ": clients refuse it; renew it";
    }
    if (X509_cmp_current_time(X509_get0_notBefore(certificate)) > 0) {
        return named + " is valid only from " + stamp(X509_get0_notBefore(certificate)) +
               ": clients refuse it until then (or this machine's clock is wrong)";
    }
    return {};
}

} // namespace kelvane::http
