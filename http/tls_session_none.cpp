// The build without OpenSSL (Windows): no TlsContext can be made there (loadWebProtection
// refuses a web config), so no server ever has one to pass here.
#include "http/http_session.h"

namespace kelvane::http::detail {

void startTlsSession(const SessionShared& shared, TlsContext&, ConnectionTable::Id id,
                     tcp::socket socket) {
    shared.connections->close(id); // opened for a session that never starts
    beast::error_code ignored;
    socket.close(ignored);
}

} // namespace kelvane::http::detail
