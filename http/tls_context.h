// The server's TLS context, made from a web config's tls_server_config: TLS 1.2 or newer only,
// the certificate and its key loaded and checked to belong together, client certificates asked
// for and verified as client_auth_type says. Linux build only (OpenSSL through Asio).
#pragma once

#include "http/web_config.h"

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>

namespace kelvane::http {

class TlsContext {
  public:
    explicit TlsContext(boost::asio::ssl::context context) : context_(std::move(context)) {}
    boost::asio::ssl::context& native() { return context_; }

  private:
    boost::asio::ssl::context context_;
};

// nullptr and error "PATH:LINE: what is wrong" (the line of the file's key in the web config)
// when a file cannot be read or used, the key is encrypted or does not match the certificate.
std::shared_ptr<TlsContext> makeTlsContext(const TlsServerConfig& config, const std::string& path,
                                           std::string& error);

// "PATH:LINE: the certificate ... expired on ..." (or is not valid yet) for the server's own
// certificate, else empty: such a certificate is taken (the clock may be what is wrong), but said.
std::string certificateTimeWarning(TlsContext& tls, const TlsServerConfig& config,
                                   const std::string& path);

} // namespace kelvane::http
