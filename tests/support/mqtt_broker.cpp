/*
 * Runs a Mosquitto broker and its command line clients as child processes for the tests.
 * Certificates, password file and configuration are made once at construction, so the broker can
 * be stopped and started again on the same files and port. The publishing and the subscribing
 * client take their address, login and TLS options from the same broker method, so both reach it
 * however it is configured. A Subscriber needs a broker that is already listening; its queries and
 * waits parse anew the text that mosquitto_sub has printed since it began.
 */
#include "tests/support/mqtt_broker.h"

#include "tests/support/http_client.h"

#include <csignal>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

namespace kelvane::test {

namespace {

// Only exit code 0 counts as success; finish gives -1 for a program that hung or did not exit
// normally.
bool run(const std::string& program, const std::vector<std::string>& args) {
    ToolProcess child("/usr/bin/" + program, args);
    return child.finish() == 0;
}

// A CA, and a server certificate it signed for 127.0.0.1 and localhost (EC keys: quick to make).
bool makeCertificates(const TempDir& dir) {
    // -nodes leaves the keys unencrypted, so that no program stops to ask for a passphrase.
    const std::vector<std::string> ecKey = {"-newkey", "ec", "-pkeyopt",
                                            "ec_paramgen_curve:prime256v1", "-nodes"};
    // Clients compare the address they connect to with these names. They go in through -extfile
    // when the request is signed.
    dir.write("server.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    std::vector<std::string> ca = {"req", "-x509"};
    ca.insert(ca.end(), ecKey.begin(), ecKey.end());
    ca.insert(ca.end(), {"-keyout", dir.file("ca.key"), "-out", dir.file("ca.crt"), "-days", "2",
                         "-subj", "/CN=kelvane test CA"});
    std::vector<std::string> request = {"req"};
    request.insert(request.end(), ecKey.begin(), ecKey.end());
    request.insert(request.end(), {"-keyout", dir.file("server.key"), "-out",
                                   dir.file("server.csr"), "-subj", "/CN=localhost"});
    // The order matters: the last command signs the request with the CA's key, so both must exist
    // by then.
    return run("openssl", ca) && run("openssl", request) &&
           run("openssl",
               {"x509", "-req", "-in", dir.file("server.csr"), "-CA", dir.file("ca.crt"), "-CAkey",
                dir.file("ca.key"), "-CAcreateserial", "-out", dir.file("server.crt"), "-days", "2",
                "-extfile", dir.file("server.ext")});
}

} // namespace

MosquittoBroker::MosquittoBroker(BrokerOptions options)
    : options_(std::move(options)), dir_("mosquitto"), port_(freeLoopbackPort()) {
    // The certificate settings below apply to the listener named before them, so this line comes
    // first.
    std::string config = "listener " + std::to_string(port_) + " 127.0.0.1\n";
    // caFile_ is set only when the certificates were made; clientArguments takes an empty one to
    // mean no TLS.
    if (options_.tls && makeCertificates(dir_)) {
        caFile_ = dir_.file("ca.crt");
        config += "cafile " + caFile_ + "\ncertfile " + dir_.file("server.crt") + "\nkeyfile " +
                  dir_.file("server.key") + "\n";
    }
    if (!options_.user.empty()) {
        run("mosquitto_passwd",
            {"-b", "-c", dir_.file("passwords"), options_.user, options_.password});
        config += "allow_anonymous false\npassword_file " + dir_.file("passwords") + "\n";
    } else {
        config += "allow_anonymous true\n";
    }
    config += options_.persistent ? "persistence true\npersistence_location " + dir_.path() + "/\n"
                                  : std::string("persistence false\n");
    // Extra configuration must end with a line feed, since the user line may follow directly. The
    // log on stderr lands in mosquitto.log, where start points that descriptor.
    config += "log_dest stderr\nlog_type all\n" + options_.extraConfig;
    if (geteuid() == 0) {
        config += "user root\n"; // else it would become the mosquitto user, who cannot read dir_
    }
    dir_.write("mosquitto.conf", config);
}

// Stop a running broker first, or the new one finds the port taken. The log is opened for
// appending, so it holds the output of earlier runs too.
bool MosquittoBroker::start() {
    const int log =
        ::open(dir_.file("mosquitto.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    process_ = std::make_unique<ToolProcess>(ToolLaunch{.program = "/usr/sbin/mosquitto",
                                                        .args = {"-c", dir_.file("mosquitto.conf")},
                                                        .out = log,
                                                        .err = log});
    ::close(log);
    return process_->started() && waitForListener(port_);
}

void MosquittoBroker::stop() {
    if (process_) {
        if (options_.persistent) {
            process_->signal(SIGTERM); // it saves what it holds on the way out
            process_->finish();
        } else {
            // Without persistence there is no state to save, so no orderly shutdown is needed.
            process_->kill();
        }
        process_.reset();
    }
}

std::string MosquittoBroker::log() const {
    std::ifstream file(dir_.file("mosquitto.log"));
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Counts over every run on this folder; after a restart, compare with the count taken before it.
std::size_t MosquittoBroker::refusedLogins() const {
    return occurrences(log(), "not authorised");
}

// Overlapping matches count, as the search resumes one character on: "aa" occurs twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

std::vector<std::string> MosquittoBroker::clientArguments() const {
    std::vector<std::string> args = {"-h", "127.0.0.1", "-p", std::to_string(port_)};
    if (!options_.user.empty()) {
        args.insert(args.end(), {"-u", options_.user, "-P", options_.password});
    }
    if (!caFile_.empty()) {
        args.insert(args.end(), {"--cafile", caFile_});
    }
    return args;
}

// The process id and the counter keep probes of different subscribers apart, e.g.
// kelvane-test/probe/812-2 for the second one of process 812.
static std::string probeTopic() {
    static int count = 0;
    return "kelvane-test/probe/" + std::to_string(getpid()) + "-" + std::to_string(++count);
}

// The -F format (retain flag, topic, payload) is what messages() takes apart; change both
// together.
static std::vector<std::string> subscriberArguments(const MosquittoBroker& broker,
                                                    const std::vector<std::string>& filters) {
    std::vector<std::string> args = broker.clientArguments();
    args.insert(args.end(), {"-q", "1", "-F", "%r %t %p"});
    for (const std::string& filter : filters) {
        args.insert(args.end(), {"-t", filter});
    }
    return args;
}

Subscriber::Subscriber(const MosquittoBroker& broker, const std::vector<std::string>& filters)
    : probe_(probeTopic()), process_("/usr/bin/mosquitto_sub", [&] {
          std::vector<std::string> all = filters;
          all.push_back(probe_);
          return subscriberArguments(broker, all);
      }()) {
    // A probe sent before the subscription stands is lost, as it is not retained, so each round
    // publishes another and waits up to 200 ms for it. When the patience runs out ready_ stays
    // false, which the caller has to check.
    const auto until = std::chrono::steady_clock::now() + kToolPatience;
    while (!ready_ && std::chrono::steady_clock::now() < until) {
        publishWithClient(broker, probe_, "probe");
        ready_ = waitFor(probe_, "probe", std::chrono::milliseconds(200));
    }
}

// Returns everything received so far, the probes included; on() leaves them out by its topic.
std::vector<ReceivedMessage> Subscriber::messages() {
    process_.collect();
    std::vector<ReceivedMessage> out;
    // mosquitto_sub writes through a pipe in blocks, so the last line may not be whole yet.
    const std::string& text = process_.out();
    // Keeps the text up to the last line feed. With none, rfind gives npos, and npos + 1 wraps to
    // 0, so nothing is parsed.
    std::istringstream lines(text.substr(0, text.rfind('\n') + 1));
    for (std::string line; std::getline(lines, line);) {
        // The topic starts at 2, after the flag and a space: "1 a/b 21.5 C" has its next space at
        // 5, giving topic "a/b" and payload "21.5 C". Topics must therefore hold no spaces, and
        // payloads no line feeds.
        const std::size_t space = line.find(' ', 2);
        if (line.size() < 3 || space == std::string::npos) {
            continue;
        }
        out.push_back({line[0] == '1', line.substr(2, space - 2), line.substr(space + 1)});
    }
    return out;
}

std::vector<ReceivedMessage> Subscriber::on(const std::string& topic) {
    std::vector<ReceivedMessage> out;
    for (ReceivedMessage& message : messages()) {
        if (message.topic == topic) {
            out.push_back(std::move(message));
        }
    }
    return out;
}

// Looks at all messages since the subscriber began, so one that came before the call satisfies it
// at once. An empty payload matches anything and cannot be waited for as such.
bool Subscriber::waitFor(const std::string& topic, const std::string& payload,
                         std::chrono::milliseconds patience) {
    return process_.waitUntil(
        [&] {
            for (const ReceivedMessage& message : on(topic)) {
                if (payload.empty() || message.payload == payload) {
                    return true;
                }
            }
            return false;
        },
        patience);
}

// The count is a total since the subscriber began: to wait for one more, ask for the present
// number plus one.
bool Subscriber::waitForCount(const std::string& topic, std::size_t count,
                              std::chrono::milliseconds patience) {
    return process_.waitUntil([&] { return on(topic).size() >= count; }, patience);
}

// With -q 1 the client waits for the broker's acknowledgement; true does not mean that a
// subscriber has the message yet.
bool publishWithClient(const MosquittoBroker& broker, const std::string& topic,
                       const std::string& payload, bool retained) {
    std::vector<std::string> args = broker.clientArguments();
    args.insert(args.end(), {"-q", "1", "-t", topic, "-m", payload});
    if (retained) {
        args.push_back("-r");
    }
    return run("mosquitto_pub", args);
}

} // namespace kelvane::test
