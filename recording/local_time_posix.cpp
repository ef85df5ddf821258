/*
 * The result goes into a local, so no static buffer is shared.
 */
#include "recording/local_time.h"

namespace kelvane::recording {

std::tm localTime(std::time_t time) {
    std::tm local{};
    localtime_r(&time, &local);
    return local;
}

} // namespace kelvane::recording
