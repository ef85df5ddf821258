// kelvane_driver: runs kelvane.exe from the outside as a user would, under Wine, against
// kelvane-sim on COM1. It starts the program, finds its "KELVANE" window, sends it the readout
// command 16, reads the title, captures the client area from the screen and compares it with the
// table that the program's own display code draws for the image the simulator served (its
// "transfer" line in the random-fault mode, otherwise rebuilt from the records it logged), reads
// the process's GDI, user and handle counts, closes the window and takes the exit code.
//
//   kelvane_driver e2e --exe PATH --sim-log PATH
//       the end-to-end check: first run with no settings (Config0 and its first-run defaults),
//       then a run with the argument 3 (Config3). Prints "ok:"/"FAIL:" lines; exit code 0 when
//       every check passed, 1 otherwise, 2 for a usage error.
//   kelvane_driver readouts --exe PATH --sim-log PATH --count N [--args TEXT]
//                           [--screenshot FILE.png] [--outcomes FILE]
//       N readouts in one run of the program, one line per readout, then a summary (see
//       runReadouts). --screenshot writes the whole screen as a PNG after the last readout.
//   kelvane_driver close
//       closes every "KELVANE" window (exit code 1 when there was none).
//
// Paths may be host paths (/...); they are reached through Wine's drive Z:.
//
// This file holds the commands; the simulator's log, the program's process and the table's
// pixels have files of their own beside it.
#include "app/instance_config.h"
#include "measurement/hex_digits.h"
#include "measurement/measurement_image.h"
#include "resources/texts.h"
#include "tests/windows/e2e/program_control.h"
#include "tests/windows/e2e/sim_log.h"
#include "tests/windows/e2e/table_pixels.h"
#include "tests/windows/host_paths.h"
#include "tests/windows/registry_access.h"
#include "tests/windows/window_lookup.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::e2e {

namespace {

constexpr char kTitleMarker[] = "-";

// --- Checks ----------------------------------------------------------------------------------

int failures = 0;

void check(bool passed, const std::string& what) {
    std::printf("%s: %s\n", passed ? "ok" : "FAIL", what.c_str());
    std::fflush(stdout);
    if (!passed) {
        ++failures;
    }
}

// Starts the program; a program that does not come up is a failed check.
std::optional<Program> startChecked(const std::string& exe, const std::string& arguments) {
    std::string error;
    std::optional<Program> program = startProgram(exe, arguments, error);
    if (!program) {
        check(false, error);
    }
    return program;
}

// The bytes of a value of the program's key, nothing when it is absent.
std::optional<std::vector<std::uint8_t>> storedBytes(const char* name) {
    const std::optional<test::StoredValue> value = test::readValue(REG_PROGRAM_KEY, name);
    if (!value) {
        return std::nullopt;
    }
    return value->bytes;
}

// The first eight bytes of a stored record: the normal rectangle, low 16 bits little-endian.
std::vector<std::uint8_t> rectangleBytes(const RECT& r) {
    std::vector<std::uint8_t> bytes;
    for (LONG edge : {r.left, r.top, r.right, r.bottom}) {
        bytes.push_back(static_cast<std::uint8_t>(edge & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>((edge >> 8) & 0xFF));
    }
    return bytes;
}

// --- One readout, observed -------------------------------------------------------------------

// "N ms" with N a decimal number: the title a readout leaves.
std::optional<unsigned long> elapsedOfTitle(const std::string& title) {
    if (title.size() < 4 || title.compare(title.size() - 3, 3, " ms") != 0) {
        return std::nullopt;
    }
    const std::string digits = title.substr(0, title.size() - 3);
    if (digits.empty() || digits.size() > 10 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return std::strtoul(digits.c_str(), nullptr, 10);
}

struct Observed {
    bool answered = false;                // the window came back from the readout command
    std::string title;                    // after the readout
    std::optional<unsigned long> elapsed; // the title's milliseconds, when it is "N ms"
    std::optional<MeasurementImage> served;
    int transfersLogged = 0; // "transfer" lines of the random-fault mode since the readout began
};

Observed observeReadout(HWND window, const std::string& simLog) {
    const std::size_t logStart = readLogLines(simLog).size();
    Observed observed;
    observed.answered = runReadoutCommand(window);
    if (observed.answered) {
        observed.title = windowTitle(window);
        observed.elapsed = elapsedOfTitle(observed.title);
    } else {
        observed.title = "(no answer)";
    }
    const std::vector<std::string> lines = readLogLines(simLog);
    // The simulator's own account of the readout where it gives one, else its records.
    std::optional<std::optional<MeasurementImage>> drawn;
    for (std::size_t i = logStart; i < lines.size(); ++i) {
        if (auto image = drawnImage(lines[i])) {
            drawn = image;
            ++observed.transfersLogged;
        }
    }
    observed.served = drawn ? *drawn : servedImageSince(lines, logStart);
    return observed;
}

// --- e2e -------------------------------------------------------------------------------------

// A readout through the window: the title becomes "N ms" and the table shows the values of the
// image the simulator served for it.
void checkReadout(HWND window, const std::string& simLog, const std::string& run) {
    const Observed observed = observeReadout(window, simLog);
    check(observed.elapsed.has_value(),
          run + ": title after the readout is \"N ms\": \"" + observed.title + "\"");
    check(observed.served.has_value(), run + ": the simulator served a whole image");
    if (observed.served) {
        RECT client{};
        GetClientRect(window, &client);
        const MeasurementImage zero{};
        check(!samePixels(renderExpected(*observed.served, client.right, client.bottom, 180),
                          renderExpected(zero, client.right, client.bottom, 180)),
              run + ": the served image's table differs from the zero table");
        std::size_t differing = 0;
        const bool shown = showsImage(window, *observed.served, &differing);
        check(shown, run + ": the table shows the served image's values (" +
                         std::to_string(differing) + " pixels differ)");
    }
}

void printCounts(const char* when, const ProcessCounts& counts) {
    std::printf("info: %s: GDI objects %lu, user objects %lu, handles %lu, windows %lu\n", when,
                counts.gdiObjects, counts.userObjects, counts.handles, counts.windows);
}

int runEndToEnd(const std::string& exe, const std::string& simLog) {
    test::removeProgramKeys();

    // First run: no settings stored, no argument.
    std::optional<Program> first = startChecked(exe, "");
    if (!first) {
        return 1;
    }
    check(windowTitle(first->window) == TEXT_PRODUCT, "first run: the program's title");
    {
        MeasurementImage zero{};
        check(showsImage(first->window, zero), "first run: the table shows zeros before a readout");
    }
    printCounts("first run, before the readout", processCounts(first->process));
    checkReadout(first->window, simLog, "first run");
    printCounts("first run, after the readout", processCounts(first->process));
    const RECT firstRectangle = test::normalRectangle(first->window);
    const std::optional<DWORD> firstExit = closeProgram(*first);
    check(firstExit == 1u,
          "first run: exit code 1 (got " + (firstExit ? std::to_string(*firstExit) : "none") + ")");

    const std::optional<std::vector<std::uint8_t>> config0 = storedBytes("Config0");
    check(config0 && config0->size() == static_cast<std::size_t>(kInstanceConfigSize),
          "first run: Config0 holds 44 bytes");
    if (config0 && config0->size() == static_cast<std::size_t>(kInstanceConfigSize)) {
        std::vector<std::uint8_t> expected = rectangleBytes(firstRectangle);
        expected.push_back(SW_SHOWNORMAL);       // showState
        expected.push_back(0);                   // displayOptions
        expected.push_back(0);                   // portIndex: COM1
        expected.push_back(0x58);                // portSettings: 9600 bit/s 7E1
        expected.resize(kInstanceConfigSize, 0); // selection and reserved bytes
        check(*config0 == expected, "first run: Config0 is the first-run record " +
                                        bytesToHex(expected.data(), expected.size()) + " (got " +
                                        bytesToHex(config0->data(), config0->size()) + ")");
    }
    check(test::readText(REG_MAKER_KEY, nullptr).value_or("(none)") == REG_MAKER_NAME, "first run: the maker key's text");
    check(test::readText(REG_PROGRAM_KEY, nullptr).value_or("(none)") == TEXT_PRODUCT, "first run: the program key's text");

    // Second run with the argument 3: its own record, here with another rectangle, off-screen
    // drawing, a selection word and reserved bytes that must come back unchanged.
    const RECT storedRectangle{50, 60, 510, 470};
    std::vector<std::uint8_t> config3 = rectangleBytes(storedRectangle);
    config3.insert(config3.end(), {0, 0x01, 0, 0x58, 0x78, 0x56, 0x34, 0x12});
    for (std::uint8_t i = 16; i < kInstanceConfigSize; ++i) {
        config3.push_back(i);
    }
    check(test::writeValue("Config3", REG_BINARY, config3), "second run: Config3 prepared");

    std::optional<Program> second = startChecked(exe, "3");
    if (!second) {
        return 1;
    }
    const RECT shownRectangle = test::normalRectangle(second->window);
    check(EqualRect(&shownRectangle, &storedRectangle),
          "second run: the window takes Config3's rectangle");
    checkReadout(second->window, simLog, "second run (off-screen drawing)");
    const std::optional<DWORD> secondExit = closeProgram(*second);
    check(secondExit == 1u, "second run: exit code 1 (got " +
                                (secondExit ? std::to_string(*secondExit) : "none") + ")");
    std::vector<std::uint8_t> expected3 = config3;
    expected3[8] = SW_SHOWNORMAL;
    const std::optional<std::vector<std::uint8_t>> stored3 = storedBytes("Config3");
    check(stored3 == expected3,
          "second run: Config3 written back with its own fields (got " +
              (stored3 ? bytesToHex(stored3->data(), stored3->size()) : std::string("nothing")) +
              ")");
    check(storedBytes("Config0") == config0,
          "second run: Config0 untouched");

    test::removeProgramKeys();
    std::printf("%s\n", failures == 0 ? "e2e passed" : "e2e FAILED");
    return failures == 0 ? 0 : 1;
}

// --- readouts --------------------------------------------------------------------------------

// The outcome lines of one readout, in step with the simulator's "transfer" lines, which the
// report pairs with the outcomes by their order: one line for the readout's own transfer, a "fail"
// before it for every further transfer the simulator counted meanwhile, none when the simulator
// counted the readout's commands into the previous transfer (counted in unmatched).
void writeOutcome(std::ofstream& outcomes, int transfersLogged, const std::string& outcome,
                  long& unmatched) {
    if (!outcomes.is_open()) {
        return;
    }
    if (transfersLogged != 1) {
        ++unmatched;
    }
    for (int extra = 1; extra < transfersLogged; ++extra) {
        outcomes << "fail\n";
    }
    if (transfersLogged > 0) {
        outcomes << outcome << "\n";
    }
    outcomes.flush();
}

// One line per readout:
//   readout I title="T" ms=N|- served=yes|no shown=served|previous|other gdi=G user=U handles=H
//   windows=W
// ms is the title's time when the readout left "N ms" (the program's sign of success), "-" when
// the title stayed as it was (a failed readout: the program beeps and keeps image and table);
// served tells whether the simulator's log shows a whole image for this readout; shown compares
// the table with that image, with the table before the readout, or neither. Then a summary with
// the counts at the first, the middle and the last readout.
//
// A readout that never returns (the window hangs) is reported as such; the program is then ended
// and started again, and the summary counts it as hung.
//
// outcomes, when given, gets a line per readout as scripts/soak-report.awk reads them: "ok HEX"
// with the image the table shows (as the simulator logs images; "torn" when it shows neither the
// served nor the previous image), or "fail".
int runReadouts(const std::string& exe, const std::string& simLog, long count,
                const std::string& arguments, const std::string& screenshot,
                const std::string& outcomesPath) {
    std::optional<Program> program = startChecked(exe, arguments);
    if (!program) {
        return 1;
    }
    std::ofstream outcomes;
    if (!outcomesPath.empty()) {
        outcomes.open(test::windowsPath(outcomesPath), std::ios::binary | std::ios::trunc);
    }
    HWND window = program->window;
    MeasurementImage previous{}; // the table shows zeros before the first readout
    long good = 0;
    long failed = 0;
    long wrongImage = 0;
    long unsignalled = 0;
    long changedByFailure = 0;
    long hung = 0;
    long unmatched = 0;
    ProcessCounts first{}, middle{}, last{};
    for (long i = 1; i <= count; ++i) {
        // A marker tells a title left alone from one that a readout of the same length set
        // again.
        SetWindowTextA(window, kTitleMarker);
        const Observed observed = observeReadout(window, simLog);
        if (!observed.answered) {
            // The window stopped answering inside the readout. The program is ended and started
            // again so that the run goes on; the readout counts as failed (its outcome keeps the
            // outcomes in step with the simulator's readouts) and as hung.
            ++hung;
            ++failed;
            writeOutcome(outcomes, observed.transfersLogged, "fail", unmatched);
            std::printf("readout %ld hung: no answer within %lu ms; program restarted\n", i,
                        kReadoutWaitMs);
            std::fflush(stdout);
            endProgram(*program);
            program = startChecked(exe, arguments);
            if (!program) {
                return 1;
            }
            window = program->window;
            previous = MeasurementImage{};
            continue;
        }
        const bool claimedGood = observed.elapsed.has_value();
        const char* shown = "other";
        std::string shownHex = "torn";
        if (claimedGood && observed.served && showsImage(window, *observed.served)) {
            shown = "served";
            previous = *observed.served;
            shownHex = imageToHex(previous);
        } else if (showsImage(window, previous)) {
            shown = "previous";
            shownHex = imageToHex(previous);
        }
        const bool titleKept = observed.title == kTitleMarker;
        if (claimedGood) {
            ++good;
            if (!observed.served) {
                ++unsignalled; // success shown for a transfer that served no whole image
            }
            if (std::strcmp(shown, "served") != 0) {
                ++wrongImage;
            }
            writeOutcome(outcomes, observed.transfersLogged, "ok " + shownHex, unmatched);
        } else {
            ++failed;
            if (!titleKept || std::strcmp(shown, "previous") != 0) {
                ++changedByFailure; // a failed readout must leave title and table as they were
            }
            writeOutcome(outcomes, observed.transfersLogged, "fail", unmatched);
        }
        const ProcessCounts counts = processCounts(program->process);
        if (i == 1) {
            first = counts;
        }
        if (i == (count + 1) / 2) {
            middle = counts;
        }
        last = counts;
        std::printf("readout %ld title=\"%s\" ms=%s served=%s shown=%s gdi=%lu user=%lu "
                    "handles=%lu windows=%lu\n",
                    i, observed.title.c_str(),
                    claimedGood ? std::to_string(*observed.elapsed).c_str() : "-",
                    observed.served ? "yes" : "no", shown, counts.gdiObjects, counts.userObjects,
                    counts.handles, counts.windows);
        std::fflush(stdout);
    }
    if (!screenshot.empty() && !writeScreenshot(screenshot)) {
        std::printf("FAIL: cannot write the screenshot %s\n", screenshot.c_str());
        ++failures;
    }
    const std::optional<DWORD> exitCode = closeProgram(*program);
    std::printf("summary readouts=%ld good=%ld failed=%ld wrong_image=%ld unsignalled=%ld "
                "changed_by_failure=%ld hung=%ld unmatched=%ld gdi=%lu,%lu,%lu user=%lu,%lu,%lu "
                "handles=%lu,%lu,%lu "
                "windows=%lu,%lu,%lu exit=%s\n",
                count, good, failed, wrongImage, unsignalled, changedByFailure, hung, unmatched,
                first.gdiObjects, middle.gdiObjects, last.gdiObjects, first.userObjects,
                middle.userObjects, last.userObjects, first.handles, middle.handles, last.handles,
                first.windows, middle.windows, last.windows,
                exitCode ? std::to_string(*exitCode).c_str() : "none");
    return failures == 0 && hung == 0 && exitCode == 1u ? 0 : 1;
}

// Closes every "KELVANE" window as its close button does, for a program started by someone else.
int closeWindows() {
    const int closed = closeProgramWindows();
    std::printf("closed %d window(s)\n", closed);
    return closed > 0 ? 0 : 1;
}

int usage() {
    std::fprintf(stderr, "usage: kelvane_driver e2e --exe PATH --sim-log PATH\n"
                         "       kelvane_driver readouts --exe PATH --sim-log PATH --count N "
                         "[--args TEXT] [--screenshot FILE.png] [--outcomes FILE]\n"
                         "       kelvane_driver close\n");
    return 2;
}

} // namespace

int runDriver(int argc, char** argv) {
    if (argc < 2) {
        return usage();
    }
    const std::string command = argv[1];
    if (command == "close" && argc == 2) {
        return closeWindows();
    }
    std::string exe;
    std::string simLog;
    std::string arguments;
    std::string screenshot;
    std::string outcomes;
    long count = 1;
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) {
            return usage();
        }
        const std::string value = argv[++i];
        if (option == "--exe") {
            exe = value;
        } else if (option == "--sim-log") {
            simLog = value;
        } else if (option == "--args") {
            arguments = value;
        } else if (option == "--screenshot") {
            screenshot = value;
        } else if (option == "--outcomes") {
            outcomes = value;
        } else if (option == "--count") {
            char* end = nullptr;
            count = std::strtol(value.c_str(), &end, 10);
            if (*end != '\0' || count < 1 || count > 1000000) {
                return usage();
            }
        } else {
            return usage();
        }
    }
    if (exe.empty() || simLog.empty()) {
        return usage();
    }
    if (command == "e2e") {
        return runEndToEnd(exe, simLog);
    }
    if (command == "readouts") {
        return runReadouts(exe, simLog, count, arguments, screenshot, outcomes);
    }
    return usage();
}

} // namespace kelvane::e2e

int main(int argc, char** argv) {
    return kelvane::e2e::runDriver(argc, argv);
}
