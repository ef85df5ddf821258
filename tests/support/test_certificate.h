// A self-signed certificate for 127.0.0.1 and its key, made by the openssl command (EC P-256,
// quick to make), for the tests of serve's TLS.
#pragma once

#include "tests/support/temp_dir.h"

#include <string>

namespace kelvane::test {

// Writes NAME.crt and NAME.key in dir; false when openssl failed.
bool makeTestCertificate(const TempDir& dir, const std::string& name);

} // namespace kelvane::test
