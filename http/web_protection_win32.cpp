/*
 * Fails for any path without opening the file.
 */
#include "http/web_protection.h"

namespace kelvane::http {

bool loadWebProtection(const std::string& path, WebProtection& protection, std::string& error) {
    // Reset even though the call fails, so no earlier settings remain in the caller's object.
    protection = WebProtection{};
    error = "the web config " + path +
            " cannot be used by the Windows build: it has no TLS library and no crypt library "
            "to check bcrypt hashes with; put a reverse proxy with TLS and authentication in "
            "front of serve instead";
    return false;
}

} // namespace kelvane::http
