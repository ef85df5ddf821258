/*
 * Keeps a bounded map from a digest of checked credentials to the time of their check. A caller
 * makes the key with keyOf(), asks contains(), and calls insert() after a check that succeeded.
 * Nothing here locks, and contains() may erase, so calls from several threads need a lock around
 * them.
 */
#include "http/credential_cache.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace kelvane::http {

CredentialCache::CredentialCache(std::size_t capacity, Clock::duration lifetime)
    : capacity_(std::max<std::size_t>(capacity, 1)), lifetime_(lifetime) {}

std::optional<CredentialCache::Key>
CredentialCache::keyOf(std::string_view user, std::string_view password, std::string_view hash) {
    Key key{};
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                          &EVP_MD_CTX_free);
    bool done = context != nullptr && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1;
    for (const std::string_view part : {user, password, hash}) {
        // Without the lengths, "ab" with "c" and "a" with "bc" would feed the digest the same
        // bytes.
        const std::uint64_t length = part.size();
        done = done && EVP_DigestUpdate(context.get(), &length, sizeof length) == 1 &&
               EVP_DigestUpdate(context.get(), part.data(), part.size()) == 1;
    }
    unsigned int size = 0;
    done = done && EVP_DigestFinal_ex(context.get(), key.data(), &size) == 1;
    if (!done) {
        return std::nullopt;
    }
    return key;
}

bool CredentialCache::contains(const Key& key, Clock::time_point now) {
    const auto found = checked_.find(key);
    if (found == checked_.end()) {
        return false;
    }
    // A hit does not renew the entry, so with 5 minutes it serves at 4:59 after the check and is
    // gone at 5:00. A time before the check counts as expired too.
    if (now - found->second < lifetime_ && now >= found->second) {
        return true;
    }
    checked_.erase(found);
    return false;
}

void CredentialCache::insert(const Key& key, Clock::time_point now) {
    // A key already in the table only gets a new time and pushes nothing out.
    if (checked_.size() >= capacity_ && checked_.find(key) == checked_.end()) {
        std::erase_if(checked_, [&](const auto& entry) { return now - entry.second >= lifetime_; });
        if (checked_.size() >= capacity_) {
            checked_.erase(
                std::min_element(checked_.begin(), checked_.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; }));
        }
    }
    checked_[key] = now;
}

} // namespace kelvane::http
