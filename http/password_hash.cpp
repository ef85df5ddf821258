#include "http/password_hash.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

namespace kelvane::http {

namespace {

constexpr std::size_t kBcryptLength = 60; // "$2b$", two cost digits, '$', 22 salt, 31 digest
constexpr std::string_view kAlphabet =
    "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// crypt_rn's work area is about 32 KiB: on the heap, one per call, so calls on several threads
// never share one.
std::string cryptText(std::string_view password, const std::string& setting) {
    if (password.find('\0') != std::string_view::npos) {
        return {}; // crypt would see a shorter password
    }
    std::string phrase(password);
    auto data = std::make_unique<crypt_data>();
    const char* hashed = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
    std::string result = hashed != nullptr ? std::string(hashed) : std::string();
    // Neither the password nor crypt's work on it stays in memory after the check.
    OPENSSL_cleanse(phrase.data(), phrase.size());
    OPENSSL_cleanse(data.get(), sizeof(crypt_data));
    return result;
}

} // namespace

bool isBcryptHash(std::string_view hash) {
    if (hash.size() != kBcryptLength || hash[0] != '$' || hash[1] != '2' || hash[3] != '$' ||
        hash[6] != '$' || (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y')) {
        return false;
    }
    if (hash[4] < '0' || hash[4] > '9' || hash[5] < '0' || hash[5] > '9') {
        return false;
    }
    const unsigned cost = bcryptCost(hash);
    if (cost < 4 || cost > 31) {
        return false;
    }
    const std::string_view tail = hash.substr(7);
    if (!std::all_of(tail.begin(), tail.end(),
                     [](char c) { return kAlphabet.find(c) != std::string_view::npos; })) {
        return false;
    }
    // The last word: crypt itself takes the salt (a salt whose last character carries bits
    // bcrypt has no room for is refused there). The cheapest check hashes at the real cost, so
    // it is made with a copy of the setting at cost 04.
    std::string cheap(hash.substr(0, 29));
    cheap[4] = '0';
    cheap[5] = '4';
    return cryptText("", cheap).size() == kBcryptLength;
}

unsigned bcryptCost(std::string_view hash) {
    return static_cast<unsigned>(hash[4] - '0') * 10 + static_cast<unsigned>(hash[5] - '0');
}

bool passwordMatches(std::string_view password, const std::string& hash) {
    const std::string hashed = cryptText(password, hash);
    // Both are 60 characters when crypt took the hash; compared in constant time all the same.
    return hashed.size() == hash.size() &&
           CRYPTO_memcmp(hashed.data(), hash.data(), hash.size()) == 0;
}

std::string randomBcryptHash(unsigned cost) {
    unsigned char secret[24];
    if (RAND_bytes(secret, sizeof secret) != 1) {
        return {};
    }
    std::string password;
    for (const unsigned char byte : secret) {
        password.push_back(kAlphabet[byte % kAlphabet.size()]);
    }
    return bcryptHash(password, cost);
}

std::string bcryptHash(std::string_view password, unsigned cost) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // No random bytes given: crypt_gensalt_rn takes them from the system.
    if (crypt_gensalt_rn("$2b$", cost, nullptr, 0, setting, sizeof setting) == nullptr) {
        return {};
    }
    return cryptText(password, setting);
}

} // namespace kelvane::http
