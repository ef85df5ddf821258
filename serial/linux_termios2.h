// The Linux kernel's termios2 record and its requests, for rates that have no B constant.
// Declared here because <asm/termbits.h> clashes with the C library's <termios.h>. Private to the
// POSIX port and its tests; include after <termios.h> and <sys/ioctl.h>.
#pragma once

#ifdef __linux__

namespace kelvane {

struct KernelTermios2 {
    tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
    cc_t c_line;
    cc_t c_cc[19];
    speed_t c_ispeed, c_ospeed; // the rate as a number when c_cflag carries BOTHER
};

inline constexpr tcflag_t kKernelCbaud = 0010017;
inline constexpr tcflag_t kKernelBother = 0010000;
inline constexpr unsigned long kGetTermios2 = _IOR('T', 0x2A, KernelTermios2);
inline constexpr unsigned long kSetTermios2 = _IOW('T', 0x2B, KernelTermios2);

} // namespace kelvane

#endif
