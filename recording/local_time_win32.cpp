/*
 * localtime_s takes the result first here, the reverse of localtime_r.
 */
#include "recording/local_time.h"

namespace kelvane::recording {

std::tm localTime(std::time_t time) {
    std::tm local{};
    localtime_s(&local, &time);
    return local;
}

} // namespace kelvane::recording
