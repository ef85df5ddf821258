// bcrypt password hashes, checked by the system's crypt library (libxcrypt): nothing of the
// algorithm is written here. Linux build only (MinGW-w64 has no crypt library).
#pragma once

#include <string>
#include <string_view>

namespace kelvane::http {

// Whether hash is a bcrypt hash crypt can check: $2a$, $2b$ or $2y$, a cost of 04 to 31, a salt
// and a digest in bcrypt's alphabet, 60 characters in all.
bool isBcryptHash(std::string_view hash);

// The cost of a hash isBcryptHash accepts (the two digits after the prefix).
unsigned bcryptCost(std::string_view hash);

// Whether password hashes to hash. The time taken depends on the hash's cost, not on whether it
// matches; false for a hash crypt refuses.
bool passwordMatches(std::string_view password, const std::string& hash);

// A bcrypt hash of password with a fresh random salt, of the given cost; empty when crypt cannot
// make one. bcrypt takes only its first 72 bytes.
std::string bcryptHash(std::string_view password, unsigned cost);

// A bcrypt hash of a random password with a fresh random salt, of the given cost; empty when
// crypt cannot make one. Checking a password against it costs what a real user's check costs.
std::string randomBcryptHash(unsigned cost);

} // namespace kelvane::http
