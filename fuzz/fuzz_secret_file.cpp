// Any bytes as a secret file: a secret or a refusal with a reason, never both; a secret is one
// line without a line end or a blank at its end, and from a UTF-16 file it is UTF-8 throughout
// (every byte where UTF-8 has it: a lead byte with its continuations, no surrogate).
#include "publish/secret_file.h"

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace kelvane;

namespace {

bool isUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        if ((lead >= 0x80 && lead < 0xC2) || lead > 0xF4 || i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                return false;
            }
        }
        if (lead == 0xED && static_cast<unsigned char>(text[i + 1]) >= 0xA0) {
            return false; // a surrogate
        }
        i += length;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string secret;
    std::string problem;
    const bool taken = publish::secretFromFileBytes(bytes, secret, problem);
    if (taken == !problem.empty() || taken == secret.empty()) {
        std::abort();
    }
    if (taken && (secret.find('\n') != std::string::npos || secret.back() == ' ' ||
                  secret.back() == '\t' || secret.back() == '\r')) {
        std::abort();
    }
    const bool utf16 = bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF");
    if (taken && utf16 && !isUtf8(secret)) {
        std::abort();
    }
    return 0;
}
