// The web config (the exporter toolkit's YAML) with each kind of fault refused at its line, the
// TLS context from certificates made by openssl, bcrypt through the system's crypt library, and
// the basic authentication gate with its slowdown of repeated failures and its memory of
// successful checks.
#include "http/basic_auth.h"
#include "http/credential_cache.h"
#include "http/password_hash.h"
#include "http/web_config.h"
#include "http/web_protection.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificate.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>

#include <sys/stat.h>

namespace kelvane::test {
namespace {

using http::Admission;

// "right horse" at cost 04 (made with Python's crypt), and another user's hash.
constexpr const char* kAliceHash = "$2b$04$abcdefghijklmnopqrstuuLK4yYxcGJwQr33yKnQTmKjI1WQSUD2K";
constexpr const char* kBobHash = "$2b$04$6Yja3NodKEqRiadS6yqUlequ6awmwouLfVsEVxRSddwZbPg/pWFV2";
// "alice:right horse", "alice:wrong", "mallory:right horse" in base64.
constexpr const char* kAliceRight = "Basic YWxpY2U6cmlnaHQgaG9yc2U=";
constexpr const char* kAliceWrong = "Basic YWxpY2U6d3Jvbmc=";
constexpr const char* kUnknownUser = "Basic bWFsbG9yeTpyaWdodCBob3JzZQ==";

TEST(PasswordHash, CheckedByCrypt) {
    EXPECT_TRUE(http::isBcryptHash(kAliceHash));
    EXPECT_TRUE(http::passwordMatches("right horse", kAliceHash));
    EXPECT_FALSE(http::passwordMatches("right hors", kAliceHash));
    // The view is 13 bytes: the 11 of the right password, a NUL and an 'x'. A C string ends at the
    // NUL, so handing these bytes to crypt unexamined would match; the NUL has to be noticed
    // first.
    EXPECT_FALSE(http::passwordMatches(std::string_view("right horse\0x", 13), kAliceHash));
    EXPECT_FALSE(http::passwordMatches("right horse", kBobHash));
    EXPECT_EQ(http::bcryptCost(kAliceHash), 4u);
    // Each entry breaks the form in its own way. The last has a '!' as the final character of its
    // salt, which is outside bcrypt's alphabet of ./A-Za-z0-9; the one above it has 59 characters
    // instead of 60.
    for (const char* bad :
         {"", "right horse", "$1$abcdefgh$abcdefghijklmnopqrstuv",        // MD5 crypt
          "$2x$04$abcdefghijklmnopqrstuuLK4yYxcGJwQr33yKnQTmKjI1WQSUD2K", // the flawed variant
          "$2b$03$abcdefghijklmnopqrstuuLK4yYxcGJwQr33yKnQTmKjI1WQSUD2K", // cost below 04
          "$2b$04$abcdefghijklmnopqrstuuLK4yYxcGJwQr33yKnQTmKjI1WQSUD2",  // one short
          "$2b$04$abcdefghijklmnopqrstu!LK4yYxcGJwQr33yKnQTmKjI1WQSUD2K"}) {
        EXPECT_FALSE(http::isBcryptHash(bad)) << bad;
    }
    const std::string dummy = http::randomBcryptHash(5);
    EXPECT_TRUE(http::isBcryptHash(dummy)) << dummy;
    EXPECT_EQ(http::bcryptCost(dummy), 5u);
}

TEST(BasicCredentials, ParsedFromTheField) {
    struct Case {
        const char* field;
        bool ok;
        const char* user;
        const char* password;
    };
    // The first ':' splits the pair, so YWxpY2U6OnA=, which is alice::p, gives the password ':p',
    // and Ond4, which is :wx, gives an empty user and still parses.
    const Case cases[] = {
        {kAliceRight, true, "alice", "right horse"},
        {"basic YWxpY2U6OnA=", true, "alice", ":p"}, // the scheme in any case; ':' in a password
        {"Basic Ond4", true, "", "wx"},
        {"", false, "", ""},
        {"Bearer YWxpY2U6cmlnaHQgaG9yc2U=", false, "", ""},
        {"Basic YWxpY2U=", false, "", ""},  // no ':'
        {"Basic YWxpY2U6c", false, "", ""}, // not a whole base64 group
        {"Basic ****", false, "", ""},
    };
    for (const Case& c : cases) {
        std::string user, password;
        EXPECT_EQ(http::parseBasicCredentials(c.field, user, password), c.ok) << c.field;
        if (c.ok) {
            EXPECT_EQ(user, c.user) << c.field;
            EXPECT_EQ(password, c.password) << c.field;
        }
    }
}

std::unique_ptr<http::BasicAuth>
aliceAndBob(std::size_t maxAddresses = http::kMaxTrackedAddresses) {
    std::string error;
    auto auth =
        http::BasicAuth::create({{"alice", kAliceHash}, {"bob", kBobHash}}, error, maxAddresses);
    EXPECT_NE(auth, nullptr) << error;
    return auth;
}

TEST(BasicAuth, AdmitsTheRightPasswordOnly) {
    auto auth = aliceAndBob();
    const auto now = http::BasicAuth::Clock::now();
    EXPECT_EQ(auth->admitAt(kAliceRight, "10.0.0.1", now).verdict, Admission::Verdict::Allowed);
    EXPECT_EQ(auth->admitAt(kAliceWrong, "10.0.0.1", now).verdict,
              Admission::Verdict::Unauthorized);
    EXPECT_EQ(auth->admitAt(kUnknownUser, "10.0.0.1", now).verdict,
              Admission::Verdict::Unauthorized);
    // No credentials: asked for, and never counted as a failure.
    for (int i = 0; i < 10; ++i) {
        // Ten requests are more than kFreeFailures, so if missing credentials counted as failures,
        // the later ones would be Throttled.
        EXPECT_EQ(auth->admitAt("", "10.0.0.2", now).verdict, Admission::Verdict::Unauthorized);
    }
    EXPECT_EQ(auth->trackedAddresses(), 1u);
    std::string error;
    EXPECT_EQ(http::BasicAuth::create({{"eve", "plain"}}, error), nullptr);
    EXPECT_NE(error.find("'eve'"), std::string::npos) << error;
}

TEST(BasicAuth, RepeatedFailuresFromOneAddressAreTurnedAway) {
    auto auth = aliceAndBob();
    // Time is passed in as a value, so the test moves now forward instead of sleeping and can land
    // exactly on the end of a wait.
    auto now = http::BasicAuth::Clock::now();
    for (unsigned i = 0; i < http::kFreeFailures; ++i) {
        EXPECT_EQ(auth->admitAt(kAliceWrong, "10.0.0.1", now).verdict,
                  Admission::Verdict::Unauthorized);
    }
    // Turned away for a second now, even with the right password, and no check is made.
    Admission turned = auth->admitAt(kAliceRight, "10.0.0.1", now);
    EXPECT_EQ(turned.verdict, Admission::Verdict::Throttled);
    EXPECT_EQ(turned.retryAfter, std::chrono::seconds(1));
    // Each further failure doubles the wait, up to the bound.
    std::chrono::seconds expected{1};
    for (int i = 0; i < 10; ++i) {
        // Moving on by exactly the wait reaches its end, where a guess is checked again:
        // Unauthorized rather than Throttled.
        now += expected;
        EXPECT_EQ(auth->admitAt(kAliceWrong, "10.0.0.1", now).verdict,
                  Admission::Verdict::Unauthorized);
        // The waits run 1, 2, 4, 8 seconds and so on until kMaxPenalty holds them; without it, ten
        // rounds would reach 1024 seconds.
        expected = std::min(expected * 2, std::chrono::seconds(http::kMaxPenalty));
        // The right password is turned away here because it has not passed yet on this gate. After
        // one success it would be remembered and let in during a wait, so this loop has to come
        // before the first Allowed.
        EXPECT_EQ(auth->admitAt(kAliceRight, "10.0.0.1", now).retryAfter, expected);
    }
    // Another address is not held up by it.
    EXPECT_EQ(auth->admitAt(kAliceRight, "10.0.0.9", now).verdict, Admission::Verdict::Allowed);
    // The right password once the wait is over clears the address.
    now += expected;
    EXPECT_EQ(auth->admitAt(kAliceRight, "10.0.0.1", now).verdict, Admission::Verdict::Allowed);
    EXPECT_EQ(auth->admitAt(kAliceWrong, "10.0.0.1", now).verdict,
              Admission::Verdict::Unauthorized);
}

// screenAt gives its verdict without any bcrypt work and, on Check, reserves a place; checkAt does
// the work and gives the place back. The test pairs its four Check verdicts with four checkAt
// calls, and until those are made the places stay taken.
TEST(BasicAuth, ChecksUnderWayCountAgainstTheThrottleAndTheGlobalBound) {
    auto auth = aliceAndBob();
    const auto now = http::BasicAuth::Clock::now();
    // Parallel guesses from one address: each check under way counts as a failure, so no more
    // checks start than failures are free; the same credentials again are one guess.
    const std::string guesses[] = {"Basic YWxpY2U6Z3Vlc3Mx", "Basic YWxpY2U6Z3Vlc3My",
                                   "Basic YWxpY2U6Z3Vlc3Mz", "Basic YWxpY2U6Z3Vlc3M0"};
    for (unsigned i = 0; i < http::kFreeFailures; ++i) {
        EXPECT_EQ(auth->screenAt(guesses[i], "10.0.0.1", now).verdict, Admission::Verdict::Check);
    }
    const Admission fourth = auth->screenAt(guesses[3], "10.0.0.1", now);
    EXPECT_EQ(fourth.verdict, Admission::Verdict::Throttled);
    EXPECT_EQ(fourth.retryAfter, std::chrono::seconds(1));
    // A repeat of credentials already under way passes the address's throttle, yet it takes a
    // place of its own: it is the fourth, which fills kPendingChecks.
    EXPECT_EQ(auth->screenAt(guesses[0], "10.0.0.1", now).verdict, Admission::Verdict::Check);
    // Every address together: beyond kPendingChecks under way, Busy without a check.
    static_assert(http::kPendingChecks == 4);
    // This address has no failures, so Busy can only come from the bound shared by all addresses,
    // and it comes before the password is judged.
    EXPECT_EQ(auth->screenAt(kAliceRight, "10.0.0.2", now).verdict, Admission::Verdict::Busy);
    EXPECT_EQ(auth->passwordChecks(), 0u);
    // Each check ends its reservation: three failures now, and the address is turned away.
    for (unsigned i = 0; i < http::kFreeFailures; ++i) {
        EXPECT_EQ(auth->checkAt(guesses[i], "10.0.0.1", now).verdict,
                  Admission::Verdict::Unauthorized);
    }
    // The repeated guess has its own reservation to end. With it the count of checks is 4, one for
    // each Check verdict, and the places are free again, which the Allowed at the end relies on.
    EXPECT_EQ(auth->checkAt(guesses[0], "10.0.0.1", now).verdict, Admission::Verdict::Unauthorized);
    EXPECT_EQ(auth->passwordChecks(), 4u);
    EXPECT_EQ(auth->screenAt(kAliceRight, "10.0.0.1", now).verdict, Admission::Verdict::Throttled);
    EXPECT_EQ(auth->admitAt(kAliceRight, "10.0.0.2", now).verdict, Admission::Verdict::Allowed);
}

TEST(BasicAuth, APasswordLongerThanBcryptReadsIsRefusedWithoutACheck) {
    // bcrypt reads 72 bytes: this hash is that of the first 72 bytes of any longer password.
    const std::string stored(http::kMaxPasswordBytes, 'A');
    const std::string hash = http::bcryptHash(stored + "-the-real-tail", 4);
    ASSERT_FALSE(hash.empty());
    std::string error;
    auto auth = http::BasicAuth::create({{"long", hash}}, error);
    ASSERT_NE(auth, nullptr) << error;
    // Encodes three bytes at a time into four digits, with '=' for what the last group lacks. A
    // lone 'A' is 65, so bits is 0x410000, the two top digits are both number 16, and the result
    // is QQ==.
    const auto basic = [](const std::string& credentials) {
        static constexpr char kDigits[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out = "Basic ";
        for (std::size_t i = 0; i < credentials.size(); i += 3) {
            std::uint32_t bits = static_cast<unsigned char>(credentials[i]) << 16;
            // The cast to unsigned char keeps a byte above 127 from being sign-extended, which
            // would fill the bits of the byte before it with ones.
            bits |= i + 1 < credentials.size() ? static_cast<unsigned char>(credentials[i + 1]) << 8
                                               : 0;
            bits |= i + 2 < credentials.size() ? static_cast<unsigned char>(credentials[i + 2]) : 0;
            out += kDigits[(bits >> 18) & 63];
            out += kDigits[(bits >> 12) & 63];
            out += i + 1 < credentials.size() ? kDigits[(bits >> 6) & 63] : '=';
            out += i + 2 < credentials.size() ? kDigits[bits & 63] : '=';
        }
        return out;
    };
    const auto now = http::BasicAuth::Clock::now();
    // Both long passwords begin with the 72 bytes the hash stands for, so bcrypt would take either
    // one. They are refused by length, and the count of zero below shows that no check ran for
    // them.
    EXPECT_EQ(auth->admitAt(basic("long:" + stored + "WRONG"), "10.0.0.1", now).verdict,
              Admission::Verdict::Unauthorized);
    EXPECT_EQ(auth->admitAt(basic("long:" + stored + "-the-real-tail"), "10.0.0.2", now).verdict,
              Admission::Verdict::Unauthorized);
    EXPECT_EQ(auth->passwordChecks(), 0u);
    // Exactly kMaxPasswordBytes is still within the limit. Each attempt uses an address of its
    // own, so the earlier refusals cannot throttle it.
    EXPECT_EQ(auth->admitAt(basic("long:" + stored), "10.0.0.3", now).verdict,
              Admission::Verdict::Allowed);
}

TEST(BasicAuth, TheTableOfAddressesIsBounded) {
    constexpr std::size_t kBound = 64;
    auto auth = aliceAndBob(kBound);
    auto now = http::BasicAuth::Clock::now();
    for (std::size_t i = 0; i < kBound + 10; ++i) {
        now += std::chrono::milliseconds(1);
        auth->admitAt(kAliceWrong, "client-" + std::to_string(i), now);
    }
    EXPECT_EQ(auth->trackedAddresses(), kBound);
    // The newest failures are the ones kept: the last address is still counted.
    auth->admitAt(kAliceWrong, "client-" + std::to_string(kBound + 9), now);
    // The loop's failure and these two make three, which uses up the free ones. Had the last
    // address lost its entry, only two would count and the right password would be Allowed below.
    auth->admitAt(kAliceWrong, "client-" + std::to_string(kBound + 9), now);
    EXPECT_EQ(auth->admitAt(kAliceRight, "client-" + std::to_string(kBound + 9), now).verdict,
              Admission::Verdict::Throttled);
}

TEST(CredentialCache, RemembersWhatPassedForALimitedTime) {
    using Cache = http::CredentialCache;
    const auto start = Cache::Clock::now();
    // The stored hash is part of the key, so a remembered login misses once the user's hash is
    // changed, without anything being cleared. keyOf can come back without a key, and value() then
    // throws and fails the test.
    const auto key = [](std::string_view user, std::string_view password, std::string_view hash) {
        return Cache::keyOf(user, password, hash).value();
    };
    struct Case {
        const char* what;
        Cache::Key asked;
        Cache::Clock::duration after;
        bool hit;
    };
    const Case cases[] = {
        {"the same credentials", key("alice", "right horse", kAliceHash), {}, true},
        {"just before expiry", key("alice", "right horse", kAliceHash),
         http::kCredentialLifetime - std::chrono::seconds(1), true},
        {"at expiry", key("alice", "right horse", kAliceHash), http::kCredentialLifetime, false},
        {"another password", key("alice", "right horsf", kAliceHash), {}, false},
        {"another user", key("alicf", "right horse", kAliceHash), {}, false},
        {"a new stored hash", key("alice", "right horse", kBobHash), {}, false},
        // The parts are taken with their lengths: "alice" + "right horse" is not "alic" + ...
        {"the same bytes split elsewhere", key("alic", "eright horse", kAliceHash), {}, false},
    };
    for (const Case& c : cases) {
        // Each case gets a new cache because asking after expiry removes the entry, which would
        // spoil the cases that follow.
        Cache cache;
        cache.insert(key("alice", "right horse", kAliceHash), start);
        EXPECT_EQ(cache.contains(c.asked, start + c.after), c.hit) << c.what;
    }
    // An expired entry is dropped when asked for.
    Cache cache;
    cache.insert(key("alice", "right horse", kAliceHash), start);
    EXPECT_FALSE(
        cache.contains(key("alice", "right horse", kAliceHash), start + http::kCredentialLifetime));
    // The miss at exactly the lifetime has also removed the entry, so contains can change the
    // table and is no mere lookup.
    EXPECT_EQ(cache.size(), 0u);
}

TEST(CredentialCache, IsBoundedAndDropsTheOldestFirst) {
    using Cache = http::CredentialCache;
    constexpr std::size_t kBound = 8;
    Cache cache(kBound);
    auto now = Cache::Clock::now();
    // One right password in many spellings (bcrypt reads only its first 72 bytes).
    const auto spelling = [](std::size_t i) {
        // These passwords share their first 72 bytes and differ only in the number after them, yet
        // each has a key of its own. One password could so fill a table without a bound.
        return Cache::keyOf("alice", std::string(72, 'p') + std::to_string(i), kAliceHash).value();
    };
    for (std::size_t i = 0; i < kBound + 3; ++i) {
        now += std::chrono::seconds(1);
        cache.insert(spelling(i), now);
    }
    // Eleven inserts, 0 to 10, went into eight places, so 0, 1 and 2 are gone: 2 is the last one
    // dropped and 3 the oldest kept.
    EXPECT_EQ(cache.size(), kBound);
    EXPECT_FALSE(cache.contains(spelling(2), now));
    EXPECT_TRUE(cache.contains(spelling(3), now));
    EXPECT_TRUE(cache.contains(spelling(kBound + 2), now));
    // A full table drops what has expired before anything younger.
    now += http::kCredentialLifetime;
    // All eight entries have reached their lifetime by now, the newest exactly. The insert clears
    // them all rather than making room for one, so the size falls to 1 instead of staying at 8.
    cache.insert(spelling(100), now);
    EXPECT_EQ(cache.size(), 1u);
}

TEST(BasicAuth, ARememberedSuccessCostsNoCheck) {
    auto auth = aliceAndBob();
    auto now = http::BasicAuth::Clock::now();
    // The steps share one gate, one address and one clock, so a verdict depends on the steps
    // before it; a step put in or moved can change those that follow.
    struct Step {
        const char* what;
        const char* authorization;
        std::chrono::seconds later;
        Admission::Verdict verdict;
        std::uint64_t checks; // bcrypt checks made by this request
    };
    // The throttle does not hold back a remembered success: after the three failures the right
    // password is Allowed at 0 checks, while the next guess is Throttled, which shows that the
    // failures are still counted. An unknown user costs 1 check like a wrong password, so the
    // number of checks does not tell which names exist.
    const Step steps[] = {
        {"first right password", kAliceRight, {}, Admission::Verdict::Allowed, 1},
        {"again", kAliceRight, std::chrono::seconds(10), Admission::Verdict::Allowed, 0},
        // Failures are never remembered: each costs a whole check.
        {"wrong password", kAliceWrong, {}, Admission::Verdict::Unauthorized, 1},
        {"wrong password again", kAliceWrong, {}, Admission::Verdict::Unauthorized, 1},
        {"unknown user", kUnknownUser, {}, Admission::Verdict::Unauthorized, 1},
        // Three failures in a row: the address is turned away, but a remembered success is
        // let in all the same (another client on the address may be the one guessing).
        {"remembered password while turned away", kAliceRight, {}, Admission::Verdict::Allowed, 0},
        {"a guess while turned away", kAliceWrong, {}, Admission::Verdict::Throttled, 0},
        {"right password after the wait", kAliceRight, http::kMaxPenalty,
         Admission::Verdict::Allowed, 0},
        {"a guess after the wait: turned away for longer",
         kAliceWrong,
         {},
         Admission::Verdict::Unauthorized,
         1},
        {"once its entry has expired", kAliceRight, http::kCredentialLifetime,
         Admission::Verdict::Allowed, 1},
    };
    for (const Step& step : steps) {
        now += step.later;
        const std::uint64_t before = auth->passwordChecks();
        EXPECT_EQ(auth->admitAt(step.authorization, "10.0.0.1", now).verdict, step.verdict)
            << step.what;
        EXPECT_EQ(auth->passwordChecks() - before, step.checks) << step.what;
    }
    // Only the checked success cleared the address.
    EXPECT_EQ(auth->trackedAddresses(), 0u);
}

// A web config with a certificate made by openssl beside it.
class WebConfigFiles : public ::testing::Test {
  protected:
    // A failed ASSERT here keeps the test body from running, so the tests can take both pairs as
    // present. The second pair supplies the wrong key and a client CA.
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        ASSERT_TRUE(makeTestCertificate(dir_, "serve"));
        ASSERT_TRUE(makeTestCertificate(dir_, "other"));
    }
    // Loads text as DIR/web.yml through the whole check; the error, empty when it loaded.
    std::string load(const std::string& text, http::WebProtection& protection) {
        dir_.write("web.yml", text);
        std::string error;
        if (!http::loadWebProtection(dir_.file("web.yml"), protection, error)) {
            // To the callers an empty string means loaded, so a refusal without a message would
            // pass for success; this catches it.
            EXPECT_FALSE(error.empty());
            return error;
        }
        return {};
    }
    TempDir dir_{"web-config"};
};

TEST_F(WebConfigFiles, EachFaultIsRefusedAtItsLine) {
    dir_.write("garbage.crt", "-----BEGIN CERTIFICATE-----\nnot base64\n");
    dir_.write("secret.key", "");
    ::chmod(dir_.file("secret.key").c_str(), 0);
    const std::string tlsHead = "tls_server_config:\n  cert_file: serve.crt\n";
    struct Case {
        std::string text;
        // A fault in a key or value is placed at its own line, while something left out has none
        // and is placed at its section's: a missing key_file gives 1, and so does a missing
        // client_ca_file.
        int line; // 0: loads
        const char* says;
    };
    // A repeated key is refused at its second place, 4 for key_file and 3 for alice, rather than
    // one of the two being taken silently. The 5000 nested brackets have to end in an error about
    // their depth.
    const std::vector<Case> cases = {
        {tlsHead + "  key_file: serve.key\nbasic_auth_users:\n  alice: " + kAliceHash + "\n", 0,
         ""},
        {"", 0, ""},
        {"tls_server_config:\n  cert_file: [serve.crt\n", 3, "not YAML"},
        {"- a list\n", 1, "not a mapping"},
        {"basic_auth_users:\n  alice: " + std::string(kAliceHash) + "\ntls_config:\n", 3,
         "unknown key 'tls_config'"},
        {"rate_limit:\n  burst: 20\n", 1, "'rate_limit' is not supported"},
        {tlsHead + "  key_file: serve.key\n  cipher_suites: [TLS_AES_128_GCM_SHA256]\n", 4,
         "'cipher_suites' is not supported"},
        {tlsHead, 1, "needs both cert_file and key_file"},
        {tlsHead + "  key_file:\n", 3, "'key_file' needs a text value"},
        {tlsHead + "  key_file: serve.key\n  min_version: TLS11\n", 4, "TLS 1.2 or newer"},
        {tlsHead + "  key_file: serve.key\n  client_auth_type: Sometimes\n", 4,
         "'Sometimes' is none of"},
        {tlsHead + "  key_file: serve.key\n  client_auth_type: RequireAndVerifyClientCert\n", 1,
         "needs a client_ca_file"},
        {tlsHead + "  key_file: serve.key\n  key_file: serve.key\n", 4, "given twice"},
        {"tls_server_config:\n  cert_file: missing.crt\n  key_file: serve.key\n", 2,
         "cannot read cert_file"},
        {"tls_server_config:\n  cert_file: garbage.crt\n  key_file: serve.key\n", 2,
         "no usable PEM certificate"},
        {tlsHead + "  key_file: secret.key\n", 3, "cannot read key_file"},
        {tlsHead + "  key_file: serve.crt\n", 3, "no usable unencrypted PEM private key"},
        {tlsHead + "  key_file: other.key\n", 3, "is not the key of cert_file"},
        {tlsHead + "  key_file: serve.key\n  client_ca_file: garbage.crt\n", 4, "client_ca_file"},
        {"basic_auth_users:\n  alice: " + std::string(kAliceHash) + "\n  bob: hunter2\n", 3,
         "password of user 'bob' is no bcrypt hash"},
        {"basic_auth_users:\n  \"a:b\": " + std::string(kAliceHash) + "\n", 2, "holds a ':'"},
        {"basic_auth_users:\n  alice: [x]\n", 2, "'alice' needs a text value"},
        {"basic_auth_users: " + std::string(5000, '[') + std::string(5000, ']') + "\n", 1,
         "levels deep, which is no web config"},
        {"basic_auth_users:\n  alice: " + std::string(kAliceHash) + "\n  alice: " + kBobHash + "\n",
         3, "'alice' is given twice"},
    };
    const bool root = ::geteuid() == 0; // root reads a file of mode 0 all the same
    for (const Case& c : cases) {
        if (root && c.text.find("secret.key") != std::string::npos) {
            continue;
        }
        http::WebProtection protection;
        const std::string error = load(c.text, protection);
        if (c.line == 0) {
            EXPECT_EQ(error, "") << c.text;
            continue;
        }
        const std::string at = dir_.file("web.yml") + ":" + std::to_string(c.line) + ": ";
        // rfind with position 0 can only match at the start, so this asks that the error begin
        // with the path and line.
        EXPECT_EQ(error.rfind(at, 0), 0u) << c.text << "\n -> " << error;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.text << "\n -> " << error;
    }
    http::WebProtection protection;
    std::string error;
    EXPECT_FALSE(http::loadWebProtection(dir_.file("none.yml"), protection, error));
    EXPECT_NE(error.find("cannot read the web config"), std::string::npos) << error;
}

// A self-signed certificate for 127.0.0.1 valid from fromDays to toDays from now, and its key.
bool writeCertificate(const std::string& certPath, const std::string& keyPath, long fromDays,
                      long toDays) {
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"),
                                                                  &EVP_PKEY_free);
    const std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), &X509_free);
    if (key == nullptr || certificate == nullptr) {
        return false;
    }
    X509* x = certificate.get();
    // X.509 versions count from zero, so 2 stands for version 3.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // The adjustment counts in seconds from the present, and negative days reach into the past:
    // -10 becomes -864000.
    X509_gmtime_adj(X509_getm_notBefore(x), fromDays * 86400);
    X509_gmtime_adj(X509_getm_notAfter(x), toDays * 86400);
    X509_set_pubkey(x, key.get());
    // This name belongs to the certificate, so the entry is added in place and the pointer must
    // not be freed.
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer and subject are the same name, which with the signature by its own key makes the
    // certificate self-signed.
    X509_set_issuer_name(x, name);
    // Signing comes last because the signature covers the fields set above, and a later change
    // would make it invalid. X509_sign returns the signature's size, or 0 on failure.
    if (X509_sign(x, key.get(), EVP_sha256()) == 0) {
        return false;
    }
    FILE* out = std::fopen(certPath.c_str(), "w");
    const bool certWritten = out != nullptr && PEM_write_X509(out, x) == 1;
    if (out != nullptr) {
        std::fclose(out);
    }
    out = std::fopen(keyPath.c_str(), "w");
    // No cipher and no passphrase are given, so the key is written unencrypted, the form the
    // loader asks for.
    const bool keyWritten =
        out != nullptr &&
        PEM_write_PrivateKey(out, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (out != nullptr) {
        std::fclose(out);
    }
    return certWritten && keyWritten;
}

TEST_F(WebConfigFiles, ACertificateOutOfItsTimeIsTakenButSaid) {
    const struct {
        long fromDays, toDays;
        const char* says; // empty: no warning
    } cases[] = {
        {-10, -1, "expired on "},
        {1, 10, "is valid only from "},
        {-1, 10, ""},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(writeCertificate(dir_.file("timed.crt"), dir_.file("timed.key"), c.fromDays,
                                     c.toDays));
        http::WebProtection protection;
        // A certificate outside its time still loads with an empty error, so the warning is the
        // only sign of it.
        EXPECT_EQ(load("tls_server_config:\n  cert_file: timed.crt\n  key_file: timed.key\n",
                       protection),
                  "");
        if (*c.says == '\0') {
            EXPECT_TRUE(protection.warnings.empty()) << protection.warnings.front();
            continue;
        }
        // ASSERT rather than EXPECT, because the lines below index the first warning.
        ASSERT_EQ(protection.warnings.size(), 1u) << c.says;
        EXPECT_EQ(protection.warnings[0].rfind(dir_.file("web.yml") + ":2: the certificate of "
                                                                      "cert_file ",
                                               0),
                  0u)
            << protection.warnings[0];
        EXPECT_NE(protection.warnings[0].find(c.says), std::string::npos) << protection.warnings[0];
    }
}

TEST_F(WebConfigFiles, WhatLoadsIsWhatTheServerGets) {
    http::WebProtection protection;
    ASSERT_EQ(load("tls_server_config:\n  cert_file: serve.crt\n  key_file: serve.key\n"
                   "  client_ca_file: other.crt\nbasic_auth_users:\n  alice: " +
                       std::string(kAliceHash) + "\n  bob: " + kBobHash + "\n",
                   protection),
              "");
    EXPECT_TRUE(protection.tls);
    EXPECT_NE(protection.protection.tls, nullptr);
    // A CA without a type: client certificates are required and verified.
    EXPECT_TRUE(protection.clientCertificates);
    EXPECT_EQ(protection.users, 2u);
    ASSERT_NE(protection.protection.gate, nullptr);
    // This asks the gate that loading built, so it shows that the hash came through the YAML
    // unchanged, its '$' signs included.
    EXPECT_EQ(protection.protection.gate->admit(kAliceRight, "127.0.0.1").verdict,
              Admission::Verdict::Allowed);
    // An absolute path is taken as it stands, a relative one from the config's folder.
    http::WebConfig config;
    std::string error;
    // Only the text is parsed here, so the certificate and key it names do not have to exist.
    ASSERT_TRUE(http::parseWebConfig("tls_server_config:\n  cert_file: /etc/a.crt\n"
                                     "  key_file: keys/a.key\n",
                                     "/srv/conf/web.yml", config, error))
        << error;
    EXPECT_EQ(config.tls->certFile, "/etc/a.crt");
    // The name web.yml is taken off the config's path and keys/a.key is put after the /srv/conf
    // that remains.
    EXPECT_EQ(config.tls->keyFile, "/srv/conf/keys/a.key");
}

} // namespace
} // namespace kelvane::test
