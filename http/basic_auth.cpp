/*
 * Decides whether a request may pass by its Authorization field. The address's running penalty is
 * looked at first, then the credentials are decoded and put through one bcrypt check, and the
 * outcome either clears the address or adds to its failures. The users and the dummy hash are
 * filled in by create() and only read afterwards, so just the table of failures is used under the
 * mutex.
 */
#include "http/basic_auth.h"

#include "http/password_hash.h"

#include <openssl/evp.h>

#include <algorithm>

namespace kelvane::http {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // Bit 0x20 is what separates the cases of an ASCII letter: 'B' (0x42) and 'b'
               // (0x62) both become 0x62.
               return (x | 0x20) == (y | 0x20);
           });
}

} // namespace

// user and password are written only on success; after a false they hold what they held before.
bool parseBasicCredentials(std::string_view authorization, std::string& user,
                           std::string& password) {
    constexpr std::string_view kScheme = "Basic ";
    if (authorization.size() <= kScheme.size() ||
        !equalsIgnoringCase(authorization.substr(0, kScheme.size()), kScheme)) {
        return false;
    }
    std::string_view token = authorization.substr(kScheme.size());
    while (!token.empty() && token.front() == ' ') {
        token.remove_prefix(1);
    }
    while (!token.empty() && token.back() == ' ') {
        token.remove_suffix(1);
    }
    // Padded base64 comes in groups of four characters. The upper bound limits the work on a field
    // sent by a client and keeps the size within the int that EVP_DecodeBlock takes.
    if (token.empty() || token.size() % 4 != 0 || token.size() > 4096) {
        return false;
    }
    std::string decoded(token.size() / 4 * 3, '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                       reinterpret_cast<const unsigned char*>(token.data()),
                                       static_cast<int>(token.size()));
    if (length < 0) {
        return false;
    }
    // EVP_DecodeBlock counts the padding's zero bytes as data.
    const std::size_t padding = token.ends_with("==") ? 2 : token.ends_with("=") ? 1 : 0;
    // "dTo=" decodes to 3 bytes, the last of them padding, so 2 remain: "u:", a user with an empty
    // password.
    decoded.resize(static_cast<std::size_t>(length) - padding);
    // The first colon separates, so a password may hold colons but a user name cannot: "a:b:c" is
    // user "a" with password "b:c".
    const std::size_t colon = decoded.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    user = decoded.substr(0, colon);
    password = decoded.substr(colon + 1);
    return true;
}

std::unique_ptr<BasicAuth> BasicAuth::create(std::vector<BasicAuthUser> users, std::string& error,
                                             std::size_t maxAddresses) {
    std::unique_ptr<BasicAuth> auth(new BasicAuth());
    // At least one entry, since recordFailure() makes room by erasing the oldest entry of a full
    // table, which therefore must not be empty.
    auth->maxAddresses_ = std::max<std::size_t>(maxAddresses, 1);
    unsigned cost = 4;
    for (BasicAuthUser& user : users) {
        if (!isBcryptHash(user.hash)) {
            error = "the hash of user '" + user.name + "' is no bcrypt hash";
            return nullptr;
        }
        cost = std::max(cost, bcryptCost(user.hash));
        // Of two users with the same name the later hash stays; the cost of the earlier one still
        // counts towards the dummy's.
        auth->users_[user.name] = std::move(user.hash);
    }
    auth->dummyHash_ = randomBcryptHash(cost);
    if (auth->dummyHash_.empty()) {
        error = "the system's crypt library made no bcrypt hash";
        return nullptr;
    }
    return auth;
}

Admission BasicAuth::admit(std::string_view authorization, std::string_view client) {
    return admitAt(authorization, client, Clock::now());
}

Admission BasicAuth::admitAt(std::string_view authorization, std::string_view client,
                             Clock::time_point now) {
    {
        // The lock ends with this block, so the slow bcrypt check below does not hold up requests
        // from other addresses.
        const std::lock_guard lock(mutex_);
        const auto found = failures_.find(client);
        if (found != failures_.end() && now < found->second.blockedUntil) {
            // Rounded up, so that a client waiting the whole seconds it is told does not return
            // early: 1.2 s left is given as 2 s. While the penalty runs, right credentials are
            // turned away too.
            const auto wait =
                std::chrono::ceil<std::chrono::seconds>(found->second.blockedUntil - now);
            return {Admission::Verdict::Throttled, wait};
        }
    }
    std::string user;
    std::string password;
    if (!parseBasicCredentials(authorization, user, password)) {
        // No credentials yet (a browser's first request): asked for, not counted.
        return {Admission::Verdict::Unauthorized, {}};
    }
    const auto found = users_.find(user);
    // An unknown name costs one check at the users' highest cost too, and never matches.
    const bool known = found != users_.end();
    // The check stands before "&& known" so that it also runs for an unknown name; the other way
    // round, && would skip it and the answer would come sooner.
    const bool matches = passwordMatches(password, known ? found->second : dummyHash_) && known;
    const std::lock_guard lock(mutex_);
    if (matches) {
        failures_.erase(std::string(client));
        return {Admission::Verdict::Allowed, {}};
    }
    recordFailure(std::string(client), now);
    return {Admission::Verdict::Unauthorized, {}};
}

// The caller holds mutex_. An entry is made on the first failure and updated on later ones.
void BasicAuth::recordFailure(const std::string& client, Clock::time_point now) {
    auto found = failures_.find(client);
    if (found == failures_.end()) {
        if (failures_.size() >= maxAddresses_) {
            // Forget what is stale; when nothing is, the address that failed longest ago.
            std::erase_if(failures_, [now](const auto& entry) {
                return now - entry.second.last > kFailureMemory;
            });
            if (failures_.size() >= maxAddresses_) {
                failures_.erase(std::min_element(
                    failures_.begin(), failures_.end(),
                    [](const auto& a, const auto& b) { return a.second.last < b.second.last; }));
            }
        }
        found = failures_.emplace(client, Failures{}).first;
    }
    Failures& failures = found->second;
    // An old entry may still be in the table, as stale ones are swept only when room is needed;
    // its count must not carry over.
    if (failures.count > 0 && now - failures.last > kFailureMemory) {
        failures = Failures{};
    }
    ++failures.count;
    failures.last = now;
    if (failures.count >= kFreeFailures) {
        // The third failure blocks for 1 s, the fourth for 2 s, the eighth for 32 s; from the
        // ninth on 64 s is cut to kMaxPenalty. The limit of 6 also keeps the shift within the
        // width of unsigned however high the count goes.
        const unsigned doublings = std::min(failures.count - kFreeFailures, 6u);
        failures.blockedUntil = now + std::min<std::chrono::seconds>(
                                          std::chrono::seconds(1u << doublings), kMaxPenalty);
    }
}

std::size_t BasicAuth::trackedAddresses() const {
    const std::lock_guard lock(mutex_);
    return failures_.size();
}

} // namespace kelvane::http
