/*
 * Reads the web config into a WebConfig and stops at the first fault with a message that names the
 * line. loadWebConfig reads a file of limited size and hands its text to parseWebConfig, which
 * lets yaml-cpp build the node tree and a Reader walk it. Reader::document sends each top-level
 * section to tls or users, and these check the shape with mapping and scalar before they use a
 * value. The methods share one error string and pass false up to the caller. A failed walk leaves
 * an empty config.
 */
#include "http/web_config.h"

#include "http/password_hash.h"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <set>

namespace kelvane::http {

namespace {

// 1 << 20 is 1048576 bytes; a file of exactly that size is still taken.
constexpr std::size_t kMaxFileBytes = 1 << 20;

struct NamedClientAuth {
    std::string_view name;
    ClientAuthType type;
};
// Must stay in the order of the ClientAuthType enumerators: tls() searches it by name, but also
// indexes it by the enum's value to word an error.
constexpr std::array<NamedClientAuth, 5> kClientAuthTypes = {{
    {"NoClientCert", ClientAuthType::NoClientCert},
    {"RequestClientCert", ClientAuthType::RequestClientCert},
    {"RequireAnyClientCert", ClientAuthType::RequireAnyClientCert},
    {"VerifyClientCertIfGiven", ClientAuthType::VerifyClientCertIfGiven},
    {"RequireAndVerifyClientCert", ClientAuthType::RequireAndVerifyClientCert},
}};

// Keys of the exporter toolkit's format that serve does not take: refused by name.
const std::set<std::string, std::less<>> kUnsupportedTop = {"http_server_config", "rate_limit"};
// Being listed here changes only the message: a key missing from both this set and the branches of
// tls() is refused too, as unknown.
const std::set<std::string, std::less<>> kUnsupportedTls = {
    "cert",        "key",           "client_ca",         "client_allowed_sans",
    "max_version", "cipher_suites", "curve_preferences", "prefer_server_cipher_suites"};

// yaml-cpp counts lines from 0, messages from 1.
int lineOf(const YAML::Node& node) {
    return node.Mark().line + 1;
}

// Walks the node tree and reports the first fault. It keeps references to the path and the error
// string, so both must outlive it.
class Reader {
  public:
    Reader(const std::string& path, std::string& error) : path_(path), error_(error) {}

    // The result is false in every case, so a check can report and leave with one "return
    // fail(...)".
    bool fail(int line, const std::string& what) {
        error_ = path_ + ":" + std::to_string(line) + ": " + what;
        return false;
    }

    // A plain text value (a YAML scalar) under key.
    bool scalar(const YAML::Node& key, const YAML::Node& value, std::string& out) {
        // A key with nothing after it has a null value, which is not a scalar and so is refused;
        // the message then takes the key's line instead of the value's.
        if (!value.IsScalar()) {
            return fail(lineOf(value.IsNull() ? key : value),
                        "'" + key.Scalar() + "' needs a text value");
        }
        out = value.Scalar();
        return true;
    }

    // A mapping under key, whose keys are each given once.
    bool mapping(const YAML::Node& node, int line, const std::string& what) {
        // All keys are checked before a caller reads the first entry, which is why the loops in
        // tls, users and document call Scalar() on a key without testing it.
        if (!node.IsMap()) {
            return fail(line, what + " is not a mapping of keys to values");
        }
        std::set<std::string, std::less<>> seen;
        for (const auto& entry : node) {
            if (!entry.first.IsScalar()) {
                return fail(lineOf(entry.first), "a key in " + what + " is not a name");
            }
            // insert gives false in second when the name is already in the set, which marks the
            // repeated key and its line.
            if (!seen.insert(entry.first.Scalar()).second) {
                return fail(lineOf(entry.first),
                            "'" + entry.first.Scalar() + "' is given twice in " + what);
            }
        }
        return true;
    }

    // Returns false for both kinds of key; where is put at the end of the message and is empty for
    // the top level.
    bool unknownKey(const YAML::Node& key, const std::set<std::string, std::less<>>& unsupported,
                    std::string_view where) {
        if (unsupported.contains(key.Scalar())) {
            return fail(lineOf(key),
                        "'" + key.Scalar() + "' is not supported by serve" + std::string(where));
        }
        return fail(lineOf(key), "unknown key '" + key.Scalar() + "'" + std::string(where));
    }

    // With the config at /etc/serve/web.yml, "../tls/a.crt" becomes /etc/tls/a.crt. The ".." is
    // removed from the text alone, without a look at the file system. A config path without a
    // folder leaves the name relative to the working directory.
    std::string resolved(const std::string& file) const {
        const std::filesystem::path named(file);
        if (named.is_absolute()) {
            return file;
        }
        return (std::filesystem::path(path_).parent_path() / named).lexically_normal().string();
    }

    // The loop takes the keys in whatever order they stand and checks each value by itself. Rules
    // that join several keys wait until after the loop, when all of them are known.
    bool tls(const YAML::Node& key, const YAML::Node& node, TlsServerConfig& tls) {
        if (!mapping(node, lineOf(node.IsNull() ? key : node), "tls_server_config")) {
            return false;
        }
        const char* where = " in tls_server_config";
        std::string text;
        bool caGiven = false;
        // clientAuth starts as NoClientCert, so its value alone cannot tell an absent
        // client_auth_type from one that says NoClientCert.
        bool typeGiven = false;
        for (const auto& entry : node) {
            const std::string& name = entry.first.Scalar();
            const int line = lineOf(entry.first);
            if (name == "cert_file" || name == "key_file" || name == "client_ca_file") {
                if (!scalar(entry.first, entry.second, text)) {
                    return false;
                }
                if (text.empty()) {
                    return fail(line, "'" + name + "' is empty");
                }
                // The three file keys share one path: these references pick the field and its line
                // number that belong to the name.
                std::string& file = name == "cert_file"  ? tls.certFile
                                    : name == "key_file" ? tls.keyFile
                                                         : tls.clientCaFile;
                int& fileLine = name == "cert_file"  ? tls.certLine
                                : name == "key_file" ? tls.keyLine
                                                     : tls.clientCaLine;
                file = resolved(text);
                // Kept for makeTlsContext, which opens the files later and still has to name this
                // line.
                fileLine = line;
                caGiven = caGiven || name == "client_ca_file";
            } else if (name == "client_auth_type") {
                if (!scalar(entry.first, entry.second, text)) {
                    return false;
                }
                const auto* found = std::find_if(kClientAuthTypes.begin(), kClientAuthTypes.end(),
                                                 [&](const auto& t) { return t.name == text; });
                if (found == kClientAuthTypes.end()) {
                    return fail(line, "client_auth_type '" + text +
                                          "' is none of NoClientCert, RequestClientCert, "
                                          "RequireAnyClientCert, VerifyClientCertIfGiven, "
                                          "RequireAndVerifyClientCert");
                }
                tls.clientAuth = found->type;
                typeGiven = true;
            } else if (name == "min_version") {
                if (!scalar(entry.first, entry.second, text)) {
                    return false;
                }
                if (text == "TLS12") {
                    tls.minVersion = TlsVersion::Tls12;
                } else if (text == "TLS13") {
                    tls.minVersion = TlsVersion::Tls13;
                } else if (text == "TLS10" || text == "TLS11") {
                    return fail(line, "min_version " + text +
                                          ": serve speaks TLS 1.2 or newer only (TLS12, TLS13)");
                } else {
                    return fail(line, "min_version '" + text + "' is neither TLS12 nor TLS13");
                }
            } else {
                return unknownKey(entry.first, kUnsupportedTls, where);
            }
        }
        const int line = lineOf(key);
        // Empty here means the key was not given, since an empty value was refused in the loop.
        if (tls.certFile.empty() || tls.keyFile.empty()) {
            return fail(line, "tls_server_config needs both cert_file and key_file");
        }
        // Computed from the type as given, before the branch below may replace it.
        const bool verifies = tls.clientAuth == ClientAuthType::VerifyClientCertIfGiven ||
                              tls.clientAuth == ClientAuthType::RequireAndVerifyClientCert;
        if (verifies && !caGiven) {
            return fail(
                line,
                "client_auth_type " +
                    std::string(kClientAuthTypes[static_cast<std::size_t>(tls.clientAuth)].name) +
                    " needs a client_ca_file to verify against");
        }
        // A CA file without a type switches to RequireAndVerifyClientCert. A CA file beside a type
        // that does not verify, such as RequestClientCert, is refused at the CA file's line, as
        // the CA would go unused.
        if (caGiven && !typeGiven) {
            // As in the exporter toolkit: a CA given means client certificates are checked.
            tls.clientAuth = ClientAuthType::RequireAndVerifyClientCert;
        } else if (caGiven && !verifies) {
            return fail(tls.clientCaLine,
                        "client_ca_file is given but client_auth_type verifies no client "
                        "certificate");
        }
        return true;
    }

    bool users(const YAML::Node& node, std::vector<BasicAuthUser>& users) {
        if (node.IsNull()) {
            return true; // "basic_auth_users:" with nothing under it
        }
        if (!mapping(node, lineOf(node), "basic_auth_users")) {
            return false;
        }
        for (const auto& entry : node) {
            BasicAuthUser user;
            user.name = entry.first.Scalar();
            // Basic authentication sends "name:password" and the name ends at the first colon, so
            // a name holding one could not be matched.
            if (user.name.empty() || user.name.find(':') != std::string::npos) {
                return fail(lineOf(entry.first),
                            "user name '" + user.name + "' is empty or holds a ':'");
            }
            if (!scalar(entry.first, entry.second, user.hash)) {
                return false;
            }
            if (!isBcryptHash(user.hash)) {
                // The message names the user but not the value, so a password written in plain
                // text is not repeated in the output.
                return fail(lineOf(entry.second),
                            "the password of user '" + user.name +
                                "' is no bcrypt hash ($2y$, $2b$ or $2a$, a cost from 04 to 31, "
                                "60 characters, such as htpasswd -nB NAME makes)");
            }
            users.push_back(std::move(user));
        }
        return true;
    }

    bool document(const YAML::Node& root, WebConfig& config) {
        if (root.IsNull()) {
            return true; // an empty file asks for nothing
        }
        if (!mapping(root, lineOf(root), "the web config")) {
            return false;
        }
        for (const auto& entry : root) {
            const std::string& name = entry.first.Scalar();
            if (name == "tls_server_config") {
                // The section exists in config before it is checked; if tls() then fails,
                // parseWebConfig throws the half-filled result away.
                config.tls.emplace();
                if (!tls(entry.first, entry.second, *config.tls)) {
                    return false;
                }
            } else if (name == "basic_auth_users") {
                if (!users(entry.second, config.users)) {
                    return false;
                }
            } else {
                return unknownKey(entry.first, kUnsupportedTop, "");
            }
        }
        return true;
    }

  private:
    const std::string& path_;
    std::string& error_;
};

} // namespace

bool parseWebConfig(std::string_view text, const std::string& path, WebConfig& config,
                    std::string& error) {
    config = WebConfig{};
    config.path = path;
    error.clear();
    Reader reader(path, error);
    YAML::Node root;
    try {
        root = YAML::Load(std::string(text));
    } catch (const YAML::DeepRecursion& failure) {
        // yaml-cpp gives its generic "bad file" for this.
        return reader.fail(failure.mark.line + 1, "nested " + std::to_string(failure.depth()) +
                                                      " levels deep, which is no web config");
    } catch (const YAML::Exception& failure) {
        // Takes msg rather than what(), because what() already carries yaml-cpp's own position
        // text.
        return reader.fail(failure.mark.line + 1, "not YAML: " + failure.msg);
    }
    // yaml-cpp can also throw while nodes are being read, so the walk has its own handler, which
    // clears what was filled in so far.
    try {
        if (!reader.document(root, config)) {
            config = WebConfig{};
            return false;
        }
    } catch (const YAML::Exception& failure) {
        config = WebConfig{};
        return reader.fail(failure.mark.line + 1, failure.msg);
    }
    return true;
}

// If the file cannot be read or is too large, config stays as the caller passed it; parseWebConfig
// is what resets it.
bool loadWebConfig(const std::string& path, WebConfig& config, std::string& error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot read the web config " + path;
        return false;
    }
    // One byte more than the limit, so that a file that is too large shows itself without being
    // read whole.
    std::string text(kMaxFileBytes + 1, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer sets the fail and end-of-file bits, not the bad bit, so only
    // a real read error ends here; gcount() then gives the true length.
    if (file.bad()) {
        error = "cannot read the web config " + path;
        return false;
    }
    text.resize(static_cast<std::size_t>(file.gcount()));
    if (text.size() > kMaxFileBytes) {
        error = path + ": larger than 1 MiB, which is no web config";
        return false;
    }
    return parseWebConfig(text, path, config, error);
}

} // namespace kelvane::http
