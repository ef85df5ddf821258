// Basic-auth credentials that passed their bcrypt check, remembered for a short time: a browser
// on the dashboard and Prometheus send the same user and password with every request, and one
// bcrypt check per request (about 70 ms of CPU at cost 10 on a PC, far more on a small ARM
// board) would keep serve busy. Linux build only, as basic_auth.h.
//
// An entry is the SHA-256 of the user name, the password and the stored hash, never the password
// itself, so a changed hash (a new web config) or a changed password can never hit an old entry.
// Only successes are kept: a wrong password and an unknown user always cost a whole check. The
// table is bounded (bcrypt reads only the first 72 bytes of a password, so one right password
// can be sent in endless spellings) and each entry lives kCredentialLifetime from its check.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string_view>

namespace kelvane::http {

inline constexpr std::chrono::minutes kCredentialLifetime{5};
inline constexpr std::size_t kMaxCachedCredentials = 256;

class CredentialCache {
  public:
    using Clock = std::chrono::steady_clock;
    using Key = std::array<unsigned char, 32>;

    explicit CredentialCache(std::size_t capacity = kMaxCachedCredentials,
                             Clock::duration lifetime = kCredentialLifetime);

    // SHA-256 over the three, each behind its length, so no two triples give the same input;
    // nullopt when OpenSSL cannot make the digest (then nothing is remembered).
    static std::optional<Key> keyOf(std::string_view user, std::string_view password,
                                    std::string_view hash);

    // Whether key passed a check less than the lifetime before now; an expired entry is dropped.
    bool contains(const Key& key, Clock::time_point now);
    // Remembers key as checked at now. A full table first drops what has expired, then the
    // entry checked longest ago.
    void insert(const Key& key, Clock::time_point now);
    std::size_t size() const { return checked_.size(); }

  private:
    std::size_t capacity_;
    Clock::duration lifetime_;
    std::map<Key, Clock::time_point> checked_; // key to the time of its check
};

} // namespace kelvane::http
