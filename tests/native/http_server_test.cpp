// The HTTP server's listen address (http/http_server.h): the forms taken and those refused.
#include "http/http_server.h"

#include <gtest/gtest.h>

namespace kelvane::test {
namespace {

// The ports 0 and 65535 are the ends of the range taken, and 65536 is the first one refused. An
// IPv6 address needs its brackets because its own colons cannot be told from the one before the
// port.
TEST(ListenAddress, FormsTakenAndRefused) {
    const struct {
        const char* text;
        const char* host; // nullptr: refused
        std::uint16_t port;
        const char* error;
    } cases[] = {
        {"127.0.0.1:8750", "127.0.0.1", 8750, ""},
        {"[::1]:0", "::1", 0, ""},
        {"0.0.0.0:65535", "0.0.0.0", 65535, ""},
        {"localhost:80", "localhost", 80, ""}, // a name: Server::start refuses it
        {"8750", nullptr, 0, "is not ADDRESS:PORT"},
        {":8750", nullptr, 0, "is not ADDRESS:PORT"},
        {"::1:8750", nullptr, 0, "needs brackets"},
        {"127.0.0.1:65536", nullptr, 0, "from 0 to 65535"},
        {"127.0.0.1:", nullptr, 0, "no port number"},
        {"127.0.0.1:+80", nullptr, 0, "no port number"},
    };
    for (const auto& c : cases) {
        // Starts from a recognisable value, so that a refused text can be shown to leave the
        // caller's host as it was.
        http::ListenAddress address{"untouched", 1};
        std::string error;
        const bool taken = http::parseListenAddress(c.text, address, error);
        EXPECT_EQ(taken, c.host != nullptr) << c.text;
        if (c.host != nullptr) {
            EXPECT_EQ(address.host, c.host) << c.text;
            EXPECT_EQ(address.port, c.port) << c.text;
        } else {
            EXPECT_EQ(address.host, "untouched") << c.text;
            // Looks for a fragment of the message only, so its remaining wording may change
            // freely.
            EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
        }
    }
}

} // namespace
} // namespace kelvane::test
