#include "toolkit/argument_parser.h"

#include <CLI/CLI.hpp>

#include <vector>

namespace kelvane::toolkit {

namespace {

// A handler's refusal, carried through CLI11's parse to parseArguments.
struct Rejection {
    std::string message;
};

} // namespace

std::string_view optionName(std::string_view argument) {
    if (!argument.starts_with("--")) {
        return argument;
    }
    return argument.substr(0, argument.find('='));
}

void prepareApp(CLI::App& app) {
    app.set_help_flag();
    app.allow_extras(true);
}

void addValueOption(CLI::App& app, const std::string& name, ValueHandler handler) {
    app.add_option(name,
                   [handler = std::move(handler)](const CLI::results_t& results) {
                       // Run on each occurrence, so the results hold this occurrence's value alone.
                       for (const std::string& value : results) {
                           std::string error = handler(value);
                           if (!error.empty()) {
                               throw Rejection{std::move(error)};
                           }
                       }
                       return true;
                   })
        ->trigger_on_parse();
}

void addFlagOption(CLI::App& app, const std::string& name, std::function<std::string()> handler) {
    app.add_flag_callback(name,
                          [handler = std::move(handler)] {
                              std::string error = handler();
                              if (!error.empty()) {
                                  throw Rejection{std::move(error)};
                              }
                          })
        ->trigger_on_parse();
}

std::vector<std::string> unrecognisedSoFar(const CLI::App& app) {
    return app.remaining();
}

ArgumentFault parseArguments(CLI::App& app, std::span<const std::string_view> args) {
    // CLI11 reads "--name=" as "the value follows" and "--flag=" as the flag itself; both tools
    // read "--name=" as an empty value and refuse a value given to a flag.
    std::vector<std::string> words;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view argument = args[i];
        if (argument.size() > 2 && argument[0] == '-' && argument[1] != '-' &&
            app.get_option_no_throw(std::string(argument.substr(0, 2))) != nullptr) {
            // CLI11 would read "-hx" as -h and -x; a short option stands alone here.
            return {FaultKind::Unrecognised, std::string(argument), {}};
        }
        const std::string_view name = optionName(argument);
        const CLI::Option* option = argument.starts_with("--") && name.size() > 2
                                        ? app.get_option_no_throw(std::string(name))
                                        : nullptr;
        if (option == nullptr) {
            words.emplace_back(argument);
            continue;
        }
        const bool takesValue = option->get_items_expected_max() > 0;
        if (name.size() == argument.size()) {
            words.emplace_back(argument);
            if (takesValue && i + 1 < args.size()) {
                words.emplace_back(args[++i]); // a value, whatever it looks like
            }
        } else if (!takesValue) {
            return {FaultKind::FlagWithValue, std::string(argument), {}};
        } else {
            words.emplace_back(name);
            words.emplace_back(argument.substr(name.size() + 1));
        }
    }
    // CLI11 takes its arguments last first.
    std::vector<std::string> reversed(words.rbegin(), words.rend());
    try {
        app.parse(reversed);
    } catch (const Rejection& rejection) {
        return {FaultKind::Rejected, {}, rejection.message};
    } catch (const StopParsing&) {
        return {FaultKind::Stopped, {}, {}};
    } catch (const CLI::ArgumentMismatch&) {
        // Only an option at the very end can lack its value: the others take the next word.
        return {FaultKind::ValueMissing, words.empty() ? std::string() : words.back(), {}};
    } catch (const CLI::Error& error) {
        const std::string text = error.what();
        return {FaultKind::Rejected, {}, text.substr(0, text.find('\n'))};
    }
    const std::vector<std::string> left = app.remaining();
    if (!left.empty()) {
        return {FaultKind::Unrecognised, left.front(), {}};
    }
    return {};
}

} // namespace kelvane::toolkit
