// kelvane-sim: plays the analyzer on a pseudo-terminal until a timeout or SIGTERM, SIGINT, SIGHUP
// or SIGPIPE (a reader of its standard output that went away), removing its link on each.
// SIGUSR1 makes the terminal vanish as an unplugged adapter does, SIGUSR2 brings it back as a
// new terminal behind the same link.
// Exit codes: 0 ended normally, 1 the terminal could not be served, 2 a malformed argument.
#include "sim/pty_server.h"
#include "sim/sim_arguments.h"
#include "toolkit/image_file.h"
#include "toolkit/standard_descriptors.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>

#include <signal.h>

int main(int argc, char** argv) {
    using namespace kelvane::sim;
    kelvane::toolkit::openStandardDescriptors();
    SimArguments arguments;
    std::string error;
    switch (parseSimArguments(argc, argv, arguments, error)) {
    case SimCommand::Invalid:
        std::fprintf(stderr, "kelvane-sim: %s (see --help)\n", error.c_str());
        return 2;
    case SimCommand::Help:
        std::fputs(simUsage().c_str(), stdout);
        return 0;
    case SimCommand::Version:
        std::fputs(kSimVersion, stdout);
        return 0;
    case SimCommand::Run:
        break;
    }
    if (!arguments.imageFilePath.empty()) {
        kelvane::MeasurementImage image{};
        if (!kelvane::toolkit::readImageFile(arguments.imageFilePath, image, error)) {
            std::fprintf(stderr, "kelvane-sim: %s\n", error.c_str());
            return 2;
        }
        arguments.server.analyzer.fixedImage = image;
    }

    // Blocked before the serving thread starts, so that only sigtimedwait below takes them.
    sigset_t servedSignals;
    sigemptyset(&servedSignals);
    sigaddset(&servedSignals, SIGTERM);
    sigaddset(&servedSignals, SIGINT);
    sigaddset(&servedSignals, SIGHUP);
    sigaddset(&servedSignals, SIGPIPE);
    sigaddset(&servedSignals, SIGUSR1);
    sigaddset(&servedSignals, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &servedSignals, nullptr);

    std::unique_ptr<PtyServer> server = PtyServer::start(arguments.server, error);
    if (server == nullptr) {
        std::fprintf(stderr, "kelvane-sim: %s\n", error.c_str());
        return 1;
    }
    std::printf("%s\n", server->slavePath().c_str());
    std::fflush(stdout);

    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    const double whole = std::floor(arguments.timeoutSeconds);
    deadline.tv_sec += static_cast<time_t>(whole);
    deadline.tv_nsec += static_cast<long>((arguments.timeoutSeconds - whole) * 1e9);
    if (deadline.tv_nsec >= 1'000'000'000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1'000'000'000;
    }
    // Short waits: a log that can no longer be written ends the run soon after.
    constexpr long long kWaitNs = 200'000'000;
    for (;;) {
        if (server->logError()) {
            break;
        }
        timespec wait{0, kWaitNs};
        if (arguments.timeoutSeconds > 0) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            long long left =
                (deadline.tv_sec - now.tv_sec) * 1'000'000'000LL + (deadline.tv_nsec - now.tv_nsec);
            if (left <= 0) {
                break;
            }
            left = std::min(left, kWaitNs);
            wait = {static_cast<time_t>(left / 1'000'000'000),
                    static_cast<long>(left % 1'000'000'000)};
        }
        const int signal = sigtimedwait(&servedSignals, nullptr, &wait);
        if (signal == SIGUSR1) {
            server->vanish();
            continue;
        }
        if (signal == SIGUSR2) {
            if (!server->reappear(error)) {
                std::fprintf(stderr, "kelvane-sim: the terminal cannot come back: %s\n",
                             error.c_str());
            }
            continue;
        }
        if (signal > 0) {
            break;
        }
    }
    const std::optional<std::string> logError = server->logError();
    server.reset(); // stops serving and removes the link
    if (logError) {
        std::fprintf(stderr, "kelvane-sim: %s\n", logError->c_str());
        return 1;
    }
    return 0;
}
