// HTTP basic authentication against bcrypt hashes, with repeated failures from one address
// slowed down. Linux build only (the hashes are checked by the system's crypt library).
//
// Every attempt costs one bcrypt check, whether the user exists or not: an unknown user is
// checked against a dummy hash of the users' highest cost made at start, so the time of an
// answer tells nothing about which names exist. An address that failed kFreeFailures times is
// then turned away (429, Retry-After) for a time that doubles with each further failure, up to
// kMaxPenalty, without any bcrypt work: guessing is slowed down and costs serve nothing. The
// table of addresses is bounded; a success clears an address.
#pragma once

#include "http/http_server.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kelvane::http {

struct BasicAuthUser {
    std::string name;
    std::string hash; // bcrypt, checked by isBcryptHash
};

inline constexpr unsigned kFreeFailures = 3;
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

    Admission admit(std::string_view authorization, std::string_view client) override;
    // The same at a given time, for tests.
    Admission admitAt(std::string_view authorization, std::string_view client,
                      Clock::time_point now);

    std::size_t trackedAddresses() const;

  private:
    struct Failures {
        unsigned count = 0;
        Clock::time_point last;
        Clock::time_point blockedUntil;
    };
    BasicAuth() = default;
    void recordFailure(const std::string& client, Clock::time_point now);

    std::map<std::string, std::string, std::less<>> users_; // name to hash
    std::string dummyHash_;
    std::size_t maxAddresses_ = kMaxTrackedAddresses;
    mutable std::mutex mutex_;
    std::map<std::string, Failures, std::less<>> failures_;
};

// The user name and password of an Authorization field of the Basic scheme; false for any other
// field (none, another scheme, bad base64, no ':').
bool parseBasicCredentials(std::string_view authorization, std::string& user,
                           std::string& password);

} // namespace kelvane::http
