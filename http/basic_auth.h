// HTTP basic authentication against bcrypt hashes, with repeated failures from one address
// slowed down. Linux build only (the hashes are checked by the system's crypt library).
//
// Every attempt costs one bcrypt check, whether the user exists or not: an unknown user is
// checked against a dummy hash of the users' highest cost made at start, so the time of an
// answer tells nothing about which names exist. An address that failed kFreeFailures times is
// then turned away (429, Retry-After) for a time that doubles with each further failure, up to
// kMaxPenalty, without any bcrypt work: guessing is slowed down and costs serve nothing. The
// table of addresses is bounded; a checked success clears an address. The throttle's test and
// its count are one step: a check under way counts as a failure until it is done, so parallel
// guesses from one address get kFreeFailures checks in all, as sequential ones do (the same
// credentials twice at once count once: a browser's parallel requests after a login).
//
// The checks are bounded for all addresses together: at most kConcurrentChecks run at once (on
// the server's threads for checks, never on one that serves connections) and kPendingChecks
// are under way at most; a request beyond that is answered Busy without a check, so that
// guesses from many addresses cannot take serve's processors.
//
// A success is remembered for a while (credential_cache.h): the same user, password and hash
// again are then admitted without a check, even while the address is turned away (a right
// password from an address that another client fails from); such a remembered success leaves
// the address's failures as they are.
//
// bcrypt reads only the first kMaxPasswordBytes bytes of a password: a longer one is refused
// without a check (it never equals a stored one), so no tail can be left off unnoticed.
#pragma once

#include "http/credential_cache.h"
#include "http/http_server.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace kelvane::http {

struct BasicAuthUser {
    std::string name;
    std::string hash; // bcrypt, checked by isBcryptHash
};

inline constexpr unsigned kFreeFailures = 3;
inline constexpr unsigned kConcurrentChecks = 2;
inline constexpr unsigned kPendingChecks = 2 * kConcurrentChecks;
inline constexpr std::size_t kMaxPasswordBytes = 72;
inline constexpr std::chrono::seconds kMaxPenalty{60};
inline constexpr std::size_t kMaxTrackedAddresses = 4096;
// An address whose last failure is this old starts afresh.
inline constexpr std::chrono::minutes kFailureMemory{15};

class BasicAuth : public RequestGate {
  public:
    using Clock = std::chrono::steady_clock;

    // nullptr and error set when a hash is no bcrypt hash or no dummy hash can be made.
    // maxAddresses bounds the table of failing addresses.
    static std::unique_ptr<BasicAuth> create(std::vector<BasicAuthUser> users, std::string& error,
                                             std::size_t maxAddresses = kMaxTrackedAddresses);

    Admission screen(std::string_view authorization, std::string_view client) override;
    Admission check(std::string_view authorization, std::string_view client) override;
    unsigned concurrentChecks() const override { return kConcurrentChecks; }
    // The same at a given time, for tests; admitAt is both steps.
    Admission screenAt(std::string_view authorization, std::string_view client,
                       Clock::time_point now);
    Admission checkAt(std::string_view authorization, std::string_view client,
                      Clock::time_point now);
    Admission admitAt(std::string_view authorization, std::string_view client,
                      Clock::time_point now);

    std::size_t trackedAddresses() const;
    // bcrypt checks made so far (a remembered success makes none).
    std::uint64_t passwordChecks() const { return passwordChecks_; }

  private:
    struct Failures {
        unsigned count = 0;
        Clock::time_point last;
        Clock::time_point blockedUntil;
        // The credentials of the checks under way, each as often as it is being checked.
        std::multiset<CredentialCache::Key> pending;
    };
    BasicAuth() = default;
    Failures& failuresOf(const std::string& client, Clock::time_point now);
    void recordFailure(const std::string& client, Clock::time_point now);
    // What the hash of user is checked against (the dummy for an unknown user), and the cache's
    // key of the three.
    const std::string& hashOf(const std::string& user, bool& known) const;

    std::map<std::string, std::string, std::less<>> users_; // name to hash
    std::string dummyHash_;
    std::size_t maxAddresses_ = kMaxTrackedAddresses;
    mutable std::mutex mutex_;
    std::map<std::string, Failures, std::less<>> failures_;
    CredentialCache checked_;     // under mutex_
    unsigned checksUnderWay_ = 0; // under mutex_
    std::atomic<std::uint64_t> passwordChecks_{0};
};

// The user name and password of an Authorization field of the Basic scheme; false for any other
// field (none, another scheme, bad base64, no ':').
bool parseBasicCredentials(std::string_view authorization, std::string& user,
                           std::string& password);

} // namespace kelvane::http
