// The TLS sessions: the one source besides http_server.cpp that includes Beast, here with its
// OpenSSL stream.
#include "http/http_session.h"
#include "http/tls_context.h"

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

namespace kelvane::http::detail {

void startTlsSession(const SessionShared& shared, TlsContext& tls, ConnectionTable::Id id,
                     tcp::socket socket) {
    startSession(std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
                     shared, id, std::move(socket), tls.native()),
                 shared, id);
}

} // namespace kelvane::http::detail
