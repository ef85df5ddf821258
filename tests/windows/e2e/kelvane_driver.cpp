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
//                           [--screenshot FILE.bmp] [--outcomes FILE]
//       N readouts in one run of the program, one line per readout, then a summary (see
//       runReadouts). --screenshot writes the whole screen as a BMP after the last readout.
//   kelvane_driver close
//       closes every "KELVANE" window (exit code 1 when there was none).
//
// Paths may be host paths (/...); they are reached through Wine's drive Z:.
#include "app/instance_config.h"
#include "display/table_display_win32.h"
#include "measurement/measurement_image.h"
#include "protocol/line_record.h"
#include "resources/resource_ids.h"
#include "resources/texts.h"
#include "tests/windows/pixel_surface.h"

#include <windows.h>

#include <commctrl.h>
#include <winternl.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace kelvane::e2e {

namespace {

constexpr DWORD kStartWaitMs = 30000;
constexpr DWORD kReadoutWaitMs = 60000; // the slowest faulty readout takes about 7 s
constexpr DWORD kExitWaitMs = 30000;
constexpr int kPaintWaitMs = 5000;
constexpr char kTitleMarker[] = "-";

std::string windowsPath(std::string path) {
    if (!path.empty() && path[0] == '/') {
        std::replace(path.begin(), path.end(), '/', '\\');
        path = "Z:" + path;
    }
    return path;
}

// --- Checks ----------------------------------------------------------------------------------

int failures = 0;

void check(bool passed, const std::string& what) {
    std::printf("%s: %s\n", passed ? "ok" : "FAIL", what.c_str());
    std::fflush(stdout);
    if (!passed) {
        ++failures;
    }
}

std::string hexBytes(const std::uint8_t* bytes, std::size_t count) {
    std::string text;
    char digits[4];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
        text += digits;
    }
    return text;
}

// --- The simulator's log ---------------------------------------------------------------------

// Log lines are "<seconds> rx <text>" or "<seconds> tx <text>", with <ESC>, <CR>, <LF> and <xx>
// standing for bytes that are not printed as they are.
std::vector<std::string> readLogLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream file(windowsPath(path), std::ios::binary);
    std::string line;
    while (std::getline(file, line)) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::uint8_t> unescapeLogText(const std::string& text) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != '<') {
            bytes.push_back(static_cast<std::uint8_t>(text[i++]));
            continue;
        }
        const std::size_t end = text.find('>', i);
        const std::string name = text.substr(i + 1, end - i - 1);
        if (name == "ESC") {
            bytes.push_back(0x1B);
        } else if (name == "CR") {
            bytes.push_back(0x0D);
        } else if (name == "LF") {
            bytes.push_back(0x0A);
        } else {
            bytes.push_back(static_cast<std::uint8_t>(std::strtoul(name.c_str(), nullptr, 16)));
        }
        i = end == std::string::npos ? text.size() : end + 1;
    }
    return bytes;
}

// The text after "<seconds> " of a log line.
std::string logEvent(const std::string& line) {
    const std::size_t blank = line.find(' ');
    return blank == std::string::npos ? std::string() : line.substr(blank + 1);
}

// The image that the last transfer started at or after log line `from` served, rebuilt from its
// records: present only when all 274 bytes went out in good records with the sequence numbers
// 0, 1, 2, ... (a transfer broken by a fault served no whole image).
std::optional<MeasurementImage> servedImageSince(const std::vector<std::string>& lines,
                                                 std::size_t from) {
    std::optional<std::size_t> start;
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (logEvent(lines[i]) == "tx <ESC>M<CR><LF>") { // the transfer command's echo
            start = i + 1;
        }
    }
    if (!start) {
        return std::nullopt;
    }
    MeasurementImage image{};
    std::int32_t filled = 0;
    std::int32_t expectedSequence = 0;
    for (std::size_t i = *start; i < lines.size() && filled < kImageSize; ++i) {
        const std::string event = logEvent(lines[i]);
        if (event.rfind("tx :", 0) != 0) {
            continue; // commands received, busy replies
        }
        const std::vector<std::uint8_t> record = unescapeLogText(event.substr(3));
        std::int32_t sequence = -1;
        const std::int32_t count =
            parseLineRecord(record.data(), static_cast<std::int32_t>(record.size()), &sequence,
                            image.data() + filled, kImageSize - filled);
        if (count <= 0 || sequence != expectedSequence) {
            return std::nullopt;
        }
        filled += count;
        ++expectedSequence;
    }
    if (filled != kImageSize) {
        return std::nullopt;
    }
    return image;
}

// --- The program's process and window --------------------------------------------------------

struct Program {
    PROCESS_INFORMATION process{};
    HWND window = nullptr;
};

std::string className(HWND window) {
    char name[64] = {};
    GetClassNameA(window, name, sizeof name);
    return name;
}

HWND findProgramWindow(DWORD processId) {
    struct Search {
        DWORD processId;
        HWND window;
    } search{processId, nullptr};
    EnumWindows(
        [](HWND candidate, LPARAM context) -> BOOL {
            auto* s = reinterpret_cast<Search*>(context);
            DWORD owner = 0;
            GetWindowThreadProcessId(candidate, &owner);
            if (owner == s->processId && className(candidate) == WINDOW_CLASS_NAME &&
                IsWindowVisible(candidate)) {
                s->window = candidate;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.window;
}

std::optional<Program> startProgram(const std::string& exe, const std::string& arguments) {
    const std::string program = windowsPath(exe);
    std::string commandLine = "\"" + program + "\"";
    if (!arguments.empty()) {
        commandLine += " " + arguments;
    }
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    Program started;
    if (!CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &started.process)) {
        std::printf("FAIL: cannot start %s (error %lu)\n", program.c_str(), GetLastError());
        ++failures;
        return std::nullopt;
    }
    WaitForInputIdle(started.process.hProcess, kStartWaitMs);
    for (DWORD waited = 0; waited < kStartWaitMs && started.window == nullptr; waited += 50) {
        started.window = findProgramWindow(started.process.dwProcessId);
        if (started.window == nullptr) {
            Sleep(50);
        }
    }
    if (started.window == nullptr) {
        std::printf("FAIL: no visible %s window of %s\n", WINDOW_CLASS_NAME, program.c_str());
        ++failures;
        TerminateProcess(started.process.hProcess, 3);
        CloseHandle(started.process.hThread);
        CloseHandle(started.process.hProcess);
        return std::nullopt;
    }
    // The port opens from a posted message once the loop runs; a sent message is handled
    // after it.
    DWORD_PTR ignored = 0;
    SendMessageTimeoutA(started.window, WM_NULL, 0, 0, SMTO_NORMAL, kStartWaitMs, &ignored);
    return started;
}

std::string windowTitle(HWND window) {
    char title[256] = {};
    DWORD_PTR length = 0;
    SendMessageTimeoutA(window, WM_GETTEXT, sizeof title, reinterpret_cast<LPARAM>(title),
                        SMTO_NORMAL, kReadoutWaitMs, &length);
    return title;
}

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

// The readout command as the menu gives it. Sent rather than posted so that the call returns
// once the readout has run to its end inside the window procedure.
bool runReadoutCommand(HWND window) {
    DWORD_PTR ignored = 0;
    return SendMessageTimeoutA(window, WM_COMMAND, MAKEWPARAM(CMD_READOUT, 0), 0, SMTO_NORMAL,
                               kReadoutWaitMs, &ignored) != 0;
}

// GetGuiResources as the system gives it, the handle count, and the windows of the process
// (top-level and child), which stand in for user objects where GetGuiResources gives nothing.
// Wine 8 answers GetGuiResources with 0 (ERROR_CALL_NOT_IMPLEMENTED) and GetProcessHandleCount
// with a count of 0, even for the calling process; its process list has the real handle count.
struct ProcessCounts {
    DWORD gdiObjects = 0;
    DWORD userObjects = 0;
    DWORD handles = 0;
    DWORD windows = 0;
};

DWORD windowCount(DWORD processId) {
    struct Count {
        DWORD processId;
        DWORD windows;
    } count{processId, 0};
    EnumWindows(
        [](HWND candidate, LPARAM context) -> BOOL {
            auto* c = reinterpret_cast<Count*>(context);
            DWORD owner = 0;
            GetWindowThreadProcessId(candidate, &owner);
            if (owner == c->processId) {
                ++c->windows;
                EnumChildWindows(
                    candidate,
                    [](HWND, LPARAM inner) -> BOOL {
                        ++reinterpret_cast<Count*>(inner)->windows;
                        return TRUE;
                    },
                    context);
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&count));
    return count.windows;
}

// The handle count that the system's process list gives for processId, 0 when it is not there.
DWORD listedHandleCount(DWORD processId) {
    std::vector<std::uint8_t> buffer(1 << 20);
    ULONG needed = 0;
    if (NtQuerySystemInformation(SystemProcessInformation, buffer.data(),
                                 static_cast<ULONG>(buffer.size()), &needed) != 0) {
        return 0;
    }
    for (std::size_t offset = 0; offset < buffer.size();) {
        const auto* entry = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(&buffer[offset]);
        if (static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(entry->UniqueProcessId)) == processId) {
            return entry->HandleCount;
        }
        if (entry->NextEntryOffset == 0) {
            break;
        }
        offset += entry->NextEntryOffset;
    }
    return 0;
}

ProcessCounts processCounts(const PROCESS_INFORMATION& process) {
    ProcessCounts counts;
    counts.gdiObjects = GetGuiResources(process.hProcess, GR_GDIOBJECTS);
    counts.userObjects = GetGuiResources(process.hProcess, GR_USEROBJECTS);
    if (!GetProcessHandleCount(process.hProcess, &counts.handles) || counts.handles == 0) {
        counts.handles = listedHandleCount(process.dwProcessId);
    }
    counts.windows = windowCount(process.dwProcessId);
    return counts;
}

// Closes the window as its close button does and returns the process's exit code.
std::optional<DWORD> closeProgram(Program& program) {
    PostMessageA(program.window, WM_CLOSE, 0, 0);
    std::optional<DWORD> exitCode;
    if (WaitForSingleObject(program.process.hProcess, kExitWaitMs) == WAIT_OBJECT_0) {
        DWORD code = 0;
        GetExitCodeProcess(program.process.hProcess, &code);
        exitCode = code;
    } else {
        TerminateProcess(program.process.hProcess, 3);
    }
    CloseHandle(program.process.hThread);
    CloseHandle(program.process.hProcess);
    program = Program{};
    return exitCode;
}

// --- Pixels ----------------------------------------------------------------------------------

struct Pixels {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> rgb; // top-down rows, 0x00RRGGBB
};

using test::PixelSurface;

Pixels pixelsOf(const PixelSurface& surface) {
    return {surface.width(), surface.height(), surface.rgb()};
}

// The screen's pixels of a rectangle in screen coordinates.
Pixels captureScreen(const RECT& area) {
    PixelSurface surface(area.right - area.left, area.bottom - area.top);
    if (!surface.valid()) {
        return {};
    }
    HDC screen = GetDC(nullptr);
    BitBlt(surface.dc(), 0, 0, surface.width(), surface.height(), screen, area.left, area.top,
           SRCCOPY);
    ReleaseDC(nullptr, screen);
    return pixelsOf(surface);
}

// The part of the client area that the table drawing owns: above the status bar.
RECT tableArea(HWND window) {
    RECT client{};
    GetClientRect(window, &client);
    HWND statusBar = FindWindowExA(window, nullptr, STATUSCLASSNAMEA, nullptr);
    if (statusBar != nullptr && IsWindowVisible(statusBar)) {
        RECT bar{};
        GetWindowRect(statusBar, &bar);
        MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&bar), 2);
        client.bottom = std::min(client.bottom, bar.top);
    }
    return client;
}

Pixels captureTable(HWND window) {
    // The repaint that follows a readout is done once the window has no update region left.
    for (int waited = 0; waited < kPaintWaitMs && GetUpdateRect(window, nullptr, FALSE);
         waited += 10) {
        Sleep(10);
    }
    RECT area = tableArea(window);
    MapWindowPoints(window, nullptr, reinterpret_cast<POINT*>(&area), 2);
    return captureScreen(area);
}

LRESULT CALLBACK surfaceWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcA(window, message, wParam, lParam);
}

// The table as the program's display code draws it for image on a client area of the given
// size, cut to the table area's height.
Pixels renderExpected(const MeasurementImage& image, int clientWidth, int clientHeight,
                      int tableHeight) {
    static HWND surfaceWindow = [] {
        WNDCLASSA windowClass{};
        windowClass.lpfnWndProc = surfaceWindowProc;
        windowClass.hInstance = GetModuleHandleA(nullptr);
        windowClass.lpszClassName = "KelvaneDriverSurface";
        RegisterClassA(&windowClass);
        return CreateWindowExA(0, windowClass.lpszClassName, "", WS_POPUP, 0, 0, 1, 1, nullptr,
                               nullptr, windowClass.hInstance, nullptr);
    }();
    // A popup has no frame: its client area is the window; it is never shown.
    SetWindowPos(surfaceWindow, nullptr, 0, 0, clientWidth, clientHeight,
                 SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOMOVE);
    static const std::uint8_t directDrawing = 0;
    setDisplayTarget(surfaceWindow, &image, &directDrawing);
    buildDisplayResources(clientWidth, clientHeight);
    PixelSurface surface(clientWidth, clientHeight);
    if (surface.valid()) {
        renderTable(surface.dc(), PRF_ERASEBKGND);
    }
    releaseDisplayResources();
    setDisplayTarget(nullptr, nullptr, nullptr);
    Pixels pixels = pixelsOf(surface);
    pixels.height = std::min(pixels.height, tableHeight);
    pixels.rgb.resize(static_cast<std::size_t>(pixels.width) * pixels.height);
    return pixels;
}

bool samePixels(const Pixels& a, const Pixels& b) {
    return a.width == b.width && a.height == b.height && a.width > 0 && a.height > 0 &&
           a.rgb == b.rgb;
}

std::size_t differingPixels(const Pixels& a, const Pixels& b) {
    if (a.width != b.width || a.height != b.height) {
        return static_cast<std::size_t>(-1);
    }
    std::size_t count = 0;
    for (std::size_t i = 0; i < a.rgb.size(); ++i) {
        count += a.rgb[i] != b.rgb[i] ? 1 : 0;
    }
    return count;
}

// Whether the window shows the table of image: the capture is compared with the rendering,
// taken again a few times because the X server may still be catching up with the repaint.
bool showsImage(HWND window, const MeasurementImage& image, std::size_t* differing = nullptr) {
    RECT client{};
    GetClientRect(window, &client);
    const RECT table = tableArea(window);
    const Pixels expected = renderExpected(image, client.right, client.bottom, table.bottom);
    std::size_t lastDiffering = 0;
    for (int attempt = 0; attempt < 20; ++attempt) {
        const Pixels shown = captureTable(window);
        if (samePixels(shown, expected)) {
            if (differing != nullptr) {
                *differing = 0;
            }
            return true;
        }
        lastDiffering = differingPixels(shown, expected);
        Sleep(50);
    }
    if (differing != nullptr) {
        *differing = lastDiffering;
    }
    return false;
}

bool writeScreenshot(const std::string& path) {
    const RECT screen{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    const Pixels pixels = captureScreen(screen);
    if (pixels.rgb.empty()) {
        return false;
    }
    BITMAPFILEHEADER file{};
    BITMAPINFOHEADER info{};
    info.biSize = sizeof info;
    info.biWidth = pixels.width;
    info.biHeight = -pixels.height;
    info.biPlanes = 1;
    info.biBitCount = 32;
    info.biCompression = BI_RGB;
    const DWORD dataSize = static_cast<DWORD>(pixels.rgb.size() * sizeof(std::uint32_t));
    file.bfType = 0x4D42; // "BM"
    file.bfOffBits = sizeof file + sizeof info;
    file.bfSize = file.bfOffBits + dataSize;
    std::ofstream out(windowsPath(path), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(&file), sizeof file);
    out.write(reinterpret_cast<const char*>(&info), sizeof info);
    out.write(reinterpret_cast<const char*>(pixels.rgb.data()), dataSize);
    return static_cast<bool>(out);
}

// --- Registry --------------------------------------------------------------------------------

std::optional<std::vector<std::uint8_t>> readRegistryValue(const char* path, const char* name,
                                                           DWORD* type = nullptr) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, path, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    DWORD size = 0;
    DWORD valueType = 0;
    std::vector<std::uint8_t> bytes;
    LONG status = RegQueryValueExA(key, name, nullptr, &valueType, nullptr, &size);
    if (status == ERROR_SUCCESS) {
        bytes.resize(size);
        status = RegQueryValueExA(key, name, nullptr, &valueType, bytes.data(), &size);
        bytes.resize(size);
    }
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) {
        return std::nullopt;
    }
    if (type != nullptr) {
        *type = valueType;
    }
    return bytes;
}

std::string registryText(const char* path) {
    DWORD type = 0;
    const auto bytes = readRegistryValue(path, nullptr, &type);
    if (!bytes || type != REG_SZ) {
        return "(none)";
    }
    return std::string(bytes->begin(), std::find(bytes->begin(), bytes->end(), 0));
}

void removeProgramKeys() {
    RegDeleteTreeA(HKEY_CURRENT_USER, REG_MAKER_KEY);
    RegDeleteKeyA(HKEY_CURRENT_USER, REG_MAKER_KEY);
}

bool writeConfigValue(const char* name, const std::vector<std::uint8_t>& bytes) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, REG_PROGRAM_KEY, 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
        return false;
    }
    const LONG status =
        RegSetValueExA(key, name, 0, REG_BINARY, bytes.data(), static_cast<DWORD>(bytes.size()));
    RegCloseKey(key);
    return status == ERROR_SUCCESS;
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

RECT normalRectangle(HWND window) {
    WINDOWPLACEMENT placement{};
    placement.length = sizeof placement;
    GetWindowPlacement(window, &placement);
    return placement.rcNormalPosition;
}

// --- One readout, observed -------------------------------------------------------------------

struct Observed {
    bool answered = false;                // the window came back from the readout command
    std::string title;                    // after the readout
    std::optional<unsigned long> elapsed; // the title's milliseconds, when it is "N ms"
    std::optional<MeasurementImage> served;
    int transfersLogged = 0; // "transfer" lines of the random-fault mode since the readout began
};

// The image of a "transfer <n> <fault> complete <hex>" line that the simulator writes for every
// readout in its random-fault mode; none for an incomplete transfer or another line.
std::optional<std::optional<MeasurementImage>> drawnImage(const std::string& line) {
    std::istringstream fields(logEvent(line));
    std::string word, number, fault, whole, hex;
    if (!(fields >> word >> number >> fault >> whole >> hex) || word != "transfer") {
        return std::nullopt;
    }
    if (whole != "complete") {
        return std::optional<MeasurementImage>{};
    }
    // An image that does not parse counts as none, like an incomplete one.
    return std::optional<std::optional<MeasurementImage>>{imageFromHex(hex)};
}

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
    removeProgramKeys();

    // First run: no settings stored, no argument.
    std::optional<Program> first = startProgram(exe, "");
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
    const RECT firstRectangle = normalRectangle(first->window);
    const std::optional<DWORD> firstExit = closeProgram(*first);
    check(firstExit == 1u,
          "first run: exit code 1 (got " + (firstExit ? std::to_string(*firstExit) : "none") + ")");

    const auto config0 = readRegistryValue(REG_PROGRAM_KEY, "Config0");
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
                                        hexBytes(expected.data(), expected.size()) + " (got " +
                                        hexBytes(config0->data(), config0->size()) + ")");
    }
    check(registryText(REG_MAKER_KEY) == REG_MAKER_NAME, "first run: the maker key's text");
    check(registryText(REG_PROGRAM_KEY) == TEXT_PRODUCT, "first run: the program key's text");

    // Second run with the argument 3: its own record, here with another rectangle, off-screen
    // drawing, a selection word and reserved bytes that must come back unchanged.
    const RECT storedRectangle{50, 60, 510, 470};
    std::vector<std::uint8_t> config3 = rectangleBytes(storedRectangle);
    config3.insert(config3.end(), {0, 0x01, 0, 0x58, 0x78, 0x56, 0x34, 0x12});
    for (std::uint8_t i = 16; i < kInstanceConfigSize; ++i) {
        config3.push_back(i);
    }
    check(writeConfigValue("Config3", config3), "second run: Config3 prepared");

    std::optional<Program> second = startProgram(exe, "3");
    if (!second) {
        return 1;
    }
    const RECT shownRectangle = normalRectangle(second->window);
    check(EqualRect(&shownRectangle, &storedRectangle),
          "second run: the window takes Config3's rectangle");
    checkReadout(second->window, simLog, "second run (off-screen drawing)");
    const std::optional<DWORD> secondExit = closeProgram(*second);
    check(secondExit == 1u, "second run: exit code 1 (got " +
                                (secondExit ? std::to_string(*secondExit) : "none") + ")");
    std::vector<std::uint8_t> expected3 = config3;
    expected3[8] = SW_SHOWNORMAL;
    const auto stored3 = readRegistryValue(REG_PROGRAM_KEY, "Config3");
    check(stored3 == expected3,
          "second run: Config3 written back with its own fields (got " +
              (stored3 ? hexBytes(stored3->data(), stored3->size()) : std::string("nothing")) +
              ")");
    check(readRegistryValue(REG_PROGRAM_KEY, "Config0") == config0,
          "second run: Config0 untouched");

    removeProgramKeys();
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
    std::optional<Program> program = startProgram(exe, arguments);
    if (!program) {
        return 1;
    }
    std::ofstream outcomes;
    if (!outcomesPath.empty()) {
        outcomes.open(windowsPath(outcomesPath), std::ios::binary | std::ios::trunc);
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
            TerminateProcess(program->process.hProcess, 3);
            WaitForSingleObject(program->process.hProcess, kExitWaitMs);
            CloseHandle(program->process.hThread);
            CloseHandle(program->process.hProcess);
            program = startProgram(exe, arguments);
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
    int closed = 0;
    for (HWND window = FindWindowA(WINDOW_CLASS_NAME, nullptr); window != nullptr;
         window = FindWindowExA(nullptr, window, WINDOW_CLASS_NAME, nullptr)) {
        PostMessageA(window, WM_CLOSE, 0, 0);
        ++closed;
    }
    std::printf("closed %d window(s)\n", closed);
    return closed > 0 ? 0 : 1;
}

int usage() {
    std::fprintf(stderr, "usage: kelvane_driver e2e --exe PATH --sim-log PATH\n"
                         "       kelvane_driver readouts --exe PATH --sim-log PATH --count N "
                         "[--args TEXT] [--screenshot FILE.bmp] [--outcomes FILE]\n"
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
