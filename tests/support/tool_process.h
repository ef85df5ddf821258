// kelvane-cli of the same build, run by a test with its standard output and error collected.
#pragma once

#include "tests/support/child_process.h"

namespace kelvane::test {

inline std::string cliToolPath() {
    return buildPath("tools/kelvane-cli");
}

class ToolProcess : public ChildProcess {
  public:
    // kelvane-cli with args.
    explicit ToolProcess(const std::vector<std::string>& args,
                         const ChildOptions& options = {})
        : ChildProcess(cliToolPath(), args, options) {}
    // Any program with args.
    ToolProcess(const std::string& program, const std::vector<std::string>& args)
        : ChildProcess(program, args) {}
};

} // namespace kelvane::test
