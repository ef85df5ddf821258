/*
 * Has openssl make key and certificate in a single self-signed step.
 */
#include "tests/support/test_certificate.h"

#include "tests/support/tool_process.h"

namespace kelvane::test {

bool makeTestCertificate(const TempDir& dir, const std::string& name) {
    // -nodes leaves the key unencrypted, so no passphrase is needed to load it; the subjectAltName
    // lets clients match the address.
    ToolProcess openssl("/usr/bin/openssl",
                        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                         "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                         "subjectAltName=IP:127.0.0.1", "-keyout", dir.file(name + ".key"), "-out",
                         dir.file(name + ".crt")});
    return openssl.finish() == 0;
}

} // namespace kelvane::test
