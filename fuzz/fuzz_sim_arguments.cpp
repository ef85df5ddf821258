// Any command line of kelvane-sim: Invalid exactly when an error is given, and a framing that is
// accepted has a plausible size on the wire.
#include "sim/sim_arguments.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace kelvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    // Stands in the place of argv[0], so the fuzzed arguments begin at index 1.
    std::vector<std::string> storage{"kelvane-sim"};
    std::size_t start = 0;
    // The loop runs one step past the last byte to store the argument that no NUL ends. Empty
    // input therefore gives one empty argument.
    for (std::size_t i = 0; i <= input.size(); ++i) {
        if (i == input.size() || input[i] == '\0') {
            storage.push_back(input.substr(start, i - start));
            start = i + 1;
        }
    }
    // The pointers are taken once storage is full: a push_back that reallocates could move the
    // strings and leave earlier c_str() results dangling.
    std::vector<const char*> argv;
    for (const std::string& s : storage) {
        argv.push_back(s.c_str());
    }
    // The closing null pointer, as in a real argv; the count passed below comes from storage and
    // leaves it out.
    argv.push_back(nullptr);

    sim::SimArguments arguments;
    std::string error;
    const sim::SimCommand command =
        sim::parseSimArguments(static_cast<int>(storage.size()), argv.data(), arguments, error);
    if ((command == sim::SimCommand::Invalid) != !error.empty()) {
        std::abort();
    }
    // Each string is also tried directly as a framing, whatever the parser made of it; 0 bits is
    // let through as the refusal.
    for (const std::string& s : storage) {
        const std::uint32_t bits = sim::bitsPerCharacterOfFraming(s);
        if (bits != 0 && (bits < 7 || bits > 12)) {
            std::abort();
        }
    }
    if (command == sim::SimCommand::Run && arguments.timeoutSeconds < 0) {
        std::abort();
    }
    return 0;
}
