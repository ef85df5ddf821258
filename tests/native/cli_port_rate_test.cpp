// kelvane-cli read with a settings byte whose rate the port cannot do. A pseudo-terminal takes any
// rate, so the port here is the simulator's pseudo-terminal behind a driver limit: this test
// executable's ioctl stands in for a UART whose clock tops out at a given rate and that, like
// real drivers, sets the nearest rate it can and reports that one back.
#include "recording/exit_codes.h"
#include "recording/formats.h"
#include "sim/pty_server.h"
#include "tools/cli_run.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <sstream>
#include <string>
#include <vector>

#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The kernel's termios2 (its header clashes with the C library's termios).
struct KernelTermios2 {
    tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
    cc_t c_line;
    cc_t c_cc[19];
    speed_t c_ispeed, c_ospeed;
};
constexpr unsigned long kSetTermios2 = _IOW('T', 0x2B, KernelTermios2);
constexpr tcflag_t kKernelCbaud = 0010017;
constexpr tcflag_t kKernelBother = 0010000;

// 0: no limit (the plain pseudo-terminal).
std::uint32_t topRate = 0;

} // namespace

// Every ioctl of this executable (the POSIX port's among them) comes here first.
extern "C" int ioctl(int fd, unsigned long request, ...) __THROW {
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    if (request == kSetTermios2 && topRate != 0 && argument != nullptr) {
        KernelTermios2 asked = *static_cast<const KernelTermios2*>(argument);
        if ((asked.c_cflag & kKernelCbaud) == kKernelBother && asked.c_ospeed > topRate) {
            asked.c_ispeed = asked.c_ospeed = topRate;
        }
        return static_cast<int>(syscall(SYS_ioctl, fd, request, &asked));
    }
    return static_cast<int>(syscall(SYS_ioctl, fd, request, argument));
}

namespace kelvane::cli {

using namespace recording;
namespace {

TEST(CliPortRate, ARateThePortCannotDoFailsTheOpenAndSaysSo) {
    const struct {
        const char* what;
        std::uint32_t topRate;
        const char* settings;
        ExitCode code;
        const char* says; // on stderr; nullptr: the image on stdout and nothing on stderr
    } cases[] = {
        {"9830400 bit/s on a UART that tops out at 4 Mbit/s", 4'000'000, "0xF8",
         ExitCode::OtherError, "9830400 bit/s cannot be set on "},
        {"1228800 bit/s within the same UART's range", 4'000'000, "0xC8", ExitCode::Ok, nullptr},
        {"9830400 bit/s on the pseudo-terminal itself", 0, "0xF8", ExitCode::Ok, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MeasurementImage image{};
        image.fill(0x5A);
        sim::PtyServerOptions options;
        options.analyzer.fixedImage = image;
        std::string error;
        const auto server = sim::PtyServer::start(options, error);
        ASSERT_NE(server, nullptr) << error;

        topRate = c.topRate;
        const std::vector<std::string> args = {
            "read", "--port", server->slavePath(), "--settings", c.settings, "--format", "hex"};
        const std::vector<std::string_view> views(args.begin(), args.end());
        std::ostringstream out, err;
        const int code = runCli(views, out, err);
        topRate = 0;

        EXPECT_EQ(code, exitValue(c.code));
        if (c.says == nullptr) {
            EXPECT_EQ(out.str(), imageHex(image));
            EXPECT_EQ(err.str(), "");
        } else {
            EXPECT_EQ(out.str(), "");
            EXPECT_NE(err.str().find(c.says + ("'" + server->slavePath() + "'")), std::string::npos)
                << err.str();
            // Refused before anything went out on the line.
            EXPECT_EQ(server->model().transfersStarted(), 0);
        }
    }
}

} // namespace
} // namespace kelvane::cli
