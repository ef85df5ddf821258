/*
 * Decides whether a request with HTTP Basic credentials is let in. screenAt makes the quick
 * decisions under mutex_: it admits remembered credentials, holds back addresses with too many
 * failures, and otherwise gives the verdict Check. checkAt then runs the slow bcrypt comparison
 * outside the lock and books the result. A Check verdict must be followed by one check with the
 * same header and client, because screenAt has counted it in checksUnderWay_ and in the address's
 * pending keys, and checkAt takes it out of both.
 */
#include "http/basic_auth.h"

#include "http/password_hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>

namespace kelvane::http {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // Setting bit 0x20 turns an ASCII capital into its small letter: 'B' is 0x42 and becomes 0x62,
    // 'b'. The sizes are compared first, since std::equal reads as many characters of b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x | 0x20) == (y | 0x20);
           });
}

// Overwrites a password once its check is done, so it stays in memory no longer than that.
struct [[nodiscard]] ScrubOnExit {
    // A reference, so the guard must be declared after its string: it is then destroyed first,
    // while the string still exists.
    std::string& text;
    ~ScrubOnExit() { OPENSSL_cleanse(text.data(), text.size()); }
};

} // namespace

// Takes user and password out of an Authorization header. They are written only on success; after
// a false they are as the caller left them.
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
    // Base64 comes in groups of four characters. The upper limit bounds the decoded text to 3072
    // bytes and keeps the size well within the int that EVP_DecodeBlock takes.
    if (token.empty() || token.size() % 4 != 0 || token.size() > 4096) {
        return false;
    }
    // Four characters decode to three bytes, and EVP_DecodeBlock fills the full three for a padded
    // group too.
    std::string decoded(token.size() / 4 * 3, '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                       reinterpret_cast<const unsigned char*>(token.data()),
                                       static_cast<int>(token.size()));
    if (length < 0) {
        return false;
    }
    // EVP_DecodeBlock counts the padding's zero bytes as data.
    const std::size_t padding = token.ends_with("==") ? 2 : token.ends_with("=") ? 1 : 0;
    const ScrubOnExit scrubDecoded{decoded};
    // Drops the bytes that stand for padding: "dTpwdw==" is 8 characters, decodes to 6 bytes and
    // loses 2, which leaves "u:pw".
    decoded.resize(static_cast<std::size_t>(length) - padding);
    // The first colon separates the two, so a password may hold colons and a user name can't:
    // "u:a:b" is user "u" with password "a:b".
    const std::size_t colon = decoded.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    user = decoded.substr(0, colon);
    password = decoded.substr(colon + 1);
    return true;
}

// Builds the checker from the configured users, or returns null with the reason in error when a
// hash is no bcrypt hash or the dummy hash can't be made.
std::unique_ptr<BasicAuth> BasicAuth::create(std::vector<BasicAuthUser> users, std::string& error,
                                             std::size_t maxAddresses) {
    std::unique_ptr<BasicAuth> auth(new BasicAuth());
    // At least one address must fit, because failuresOf makes room by dropping an entry and then
    // adds its own.
    auth->maxAddresses_ = std::max<std::size_t>(maxAddresses, 1);
    unsigned cost = 4;
    for (BasicAuthUser& user : users) {
        if (!isBcryptHash(user.hash)) {
            error = "the hash of user '" + user.name + "' is no bcrypt hash";
            return nullptr;
        }
        // Read before the next line moves the hash away. The highest cost among the users becomes
        // the cost of the dummy hash. If a name comes twice, the later hash replaces the earlier
        // one.
        cost = std::max(cost, bcryptCost(user.hash));
        auth->users_[user.name] = std::move(user.hash);
    }
    auth->dummyHash_ = randomBcryptHash(cost);
    if (auth->dummyHash_.empty()) {
        error = "the system's crypt library made no bcrypt hash";
        return nullptr;
    }
    return auth;
}

Admission BasicAuth::screen(std::string_view authorization, std::string_view client) {
    return screenAt(authorization, client, Clock::now());
}

Admission BasicAuth::check(std::string_view authorization, std::string_view client) {
    return checkAt(authorization, client, Clock::now());
}

// Both steps in one call and at one moment; the password is compared only when the screening asks
// for it.
Admission BasicAuth::admitAt(std::string_view authorization, std::string_view client,
                             Clock::time_point now) {
    const Admission screened = screenAt(authorization, client, now);
    return screened.verdict == Admission::Verdict::Check ? checkAt(authorization, client, now)
                                                         : screened;
}

// An unknown user gets the dummy hash, so callers go through the same work for either; known tells
// them not to admit on it.
const std::string& BasicAuth::hashOf(const std::string& user, bool& known) const {
    const auto found = users_.find(user);
    known = found != users_.end();
    return known ? found->second : dummyHash_;
}

Admission BasicAuth::screenAt(std::string_view authorization, std::string_view client,
                              Clock::time_point now) {
    std::string user;
    std::string password;
    const ScrubOnExit scrubPassword{password};
    if (!parseBasicCredentials(authorization, user, password)) {
        // No credentials yet (a browser's first request): asked for, not counted.
        return {Admission::Verdict::Unauthorized, {}};
    }
    bool known = false;
    const std::string& hash = hashOf(user, known);
    // Without a digest nothing is remembered, and all such checks count as one credential.
    const CredentialCache::Key key =
        CredentialCache::keyOf(user, password, hash).value_or(CredentialCache::Key{});
    // Taken only after the digest is made, and held to the end so that the limits are tested and
    // the new check is booked as one step.
    const std::lock_guard lock(mutex_);
    // Tested before the block, so credentials that were already confirmed still work while the
    // same address is held back for wrong ones.
    if (known && key != CredentialCache::Key{} && checked_.contains(key, now)) {
        return {Admission::Verdict::Allowed, {}};
    }
    const auto found = failures_.find(client);
    if (found != failures_.end() && now < found->second.blockedUntil) {
        // Rounded up to whole seconds: 1.2 seconds left gives 2, so a client that waits as told
        // doesn't come back too early.
        const auto wait = std::chrono::ceil<std::chrono::seconds>(found->second.blockedUntil - now);
        return {Admission::Verdict::Throttled, wait};
    }
    // Counted as a failure at once, without spending a bcrypt check on it.
    if (password.size() > kMaxPasswordBytes) {
        recordFailure(std::string(client), now);
        return {Admission::Verdict::Unauthorized, {}};
    }
    // A key that is already pending is no new guess, as when several requests arrive together with
    // the same credentials, so the limit for this address is not applied to it.
    if (found != failures_.end() && !found->second.pending.contains(key)) {
        const Failures& failures = found->second;
        const unsigned counted = now - failures.last > kFailureMemory ? 0 : failures.count;
        std::size_t underWay = 0;
        // Counts distinct keys: upper_bound jumps past all equal ones, so pending keys a, a, b
        // count as 2.
        for (auto at = failures.pending.begin(); at != failures.pending.end();
             at = failures.pending.upper_bound(*at)) {
            ++underWay;
        }
        // The free failures at once, then (each after its wait) one guess at a time.
        const unsigned allowed = counted < kFreeFailures ? kFreeFailures - counted : 1;
        if (underWay >= allowed) {
            return {Admission::Verdict::Throttled, std::chrono::seconds(1)};
        }
    }
    // This limit is shared by all clients and bounds how many bcrypt checks run at once.
    if (checksUnderWay_ >= kPendingChecks) {
        return {Admission::Verdict::Busy, std::chrono::seconds(1)};
    }
    ++checksUnderWay_;
    // failuresOf may drop other entries to make room, so found must not be used after this call.
    failuresOf(std::string(client), now).pending.insert(key);
    return {Admission::Verdict::Check, {}};
}

Admission BasicAuth::checkAt(std::string_view authorization, std::string_view client,
                             Clock::time_point now) {
    std::string user;
    std::string password;
    const ScrubOnExit scrubPassword{password};
    const bool parsed = parseBasicCredentials(authorization, user, password);
    bool known = false;
    const std::string& hash = hashOf(user, known);
    const CredentialCache::Key key =
        CredentialCache::keyOf(user, password, hash).value_or(CredentialCache::Key{});
    bool matches = false;
    if (parsed && password.size() <= kMaxPasswordBytes) {
        // An unknown name costs one check at the users' highest cost too, and never matches.
        ++passwordChecks_;
        // The comparison stands left of the &&, so it also runs for an unknown name; the other way
        // round it would be skipped. The lock is not yet held, so other requests can be screened
        // meanwhile.
        matches = passwordMatches(password, hash) && known;
    }
    const std::lock_guard lock(mutex_);
    // Stops at 0, so a check without a screening before it can't wrap the count.
    checksUnderWay_ -= checksUnderWay_ > 0 ? 1 : 0;
    auto found = failures_.find(client);
    if (found != failures_.end()) {
        if (const auto pending = found->second.pending.find(key);
            pending != found->second.pending.end()) {
            // Erased by iterator, which removes one entry; erasing by key would also remove those
            // of equal checks still running.
            found->second.pending.erase(pending);
        }
    }
    if (matches) {
        if (key != CredentialCache::Key{}) {
            checked_.insert(key, now);
        }
        if (found != failures_.end()) {
            // A success clears the address's failures. While other checks are running, the entry
            // has to stay because it holds their keys, so only its count and its block are reset.
            if (found->second.pending.empty()) {
                failures_.erase(found);
            } else {
                found->second.count = 0;
                found->second.blockedUntil = {};
            }
        }
        return {Admission::Verdict::Allowed, {}};
    }
    recordFailure(std::string(client), now);
    return {Admission::Verdict::Unauthorized, {}};
}

// Finds the address's entry or makes one, dropping others first when the table is full. An
// existing entry keeps its last time, which recordFailure needs to see how old the earlier
// failures are.
BasicAuth::Failures& BasicAuth::failuresOf(const std::string& client, Clock::time_point now) {
    auto found = failures_.find(client);
    if (found != failures_.end()) {
        return found->second;
    }
    if (failures_.size() >= maxAddresses_) {
        // Forget what is stale; when nothing is, the address that failed longest ago. An address
        // with a check under way is kept while others can go.
        std::erase_if(failures_, [now](const auto& entry) {
            return entry.second.pending.empty() && now - entry.second.last > kFailureMemory;
        });
        if (failures_.size() >= maxAddresses_) {
            failures_.erase(std::min_element(
                failures_.begin(), failures_.end(), [](const auto& a, const auto& b) {
                    // Pairs compare by their first part first: entries without a running check (0)
                    // come before those with one (1), and the oldest last time decides within each
                    // group.
                    return std::make_pair(a.second.pending.empty() ? 0 : 1, a.second.last) <
                           std::make_pair(b.second.pending.empty() ? 0 : 1, b.second.last);
                }));
        }
    }
    Failures& failures = failures_.emplace(client, Failures{}).first->second;
    failures.last = now;
    return failures;
}

void BasicAuth::recordFailure(const std::string& client, Clock::time_point now) {
    Failures& failures = failuresOf(client, now);
    // Earlier failures that are too old no longer count, so this one starts again at 1. It must
    // come before last is set to now, which would hide their age.
    if (failures.count > 0 && now - failures.last > kFailureMemory) {
        failures.count = 0;
        failures.blockedUntil = {};
    }
    ++failures.count;
    failures.last = now;
    if (failures.count >= kFreeFailures) {
        // The wait doubles with each further failure: 1 second when the count reaches
        // kFreeFailures, then 2, 4 and so on. The doublings stop at 6, which is 64 seconds and
        // keeps the shift small, and kMaxPenalty caps the result.
        const unsigned doublings = std::min(failures.count - kFreeFailures, 6u);
        failures.blockedUntil = now + std::min<std::chrono::seconds>(
                                          std::chrono::seconds(1u << doublings), kMaxPenalty);
    }
}

// Counts addresses that only have a check under way as well as those with failures.
std::size_t BasicAuth::trackedAddresses() const {
    const std::lock_guard lock(mutex_);
    return failures_.size();
}

} // namespace kelvane::http
