#pragma once

// Makes file permission bits bind this process and the programs it starts, also
// when the tests run as root: the capabilities that override them are dropped
// from the effective and permitted sets and from the bounding set. True when a
// file of mode 000 can no longer be read.

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

inline bool dropFileAccessOverride()
{
    if (::geteuid() != 0)
        return true;
    const int dropped[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH};
    bool bounded = true;
    for (int cap : dropped)
        bounded = ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) == 0 && bounded;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    for (int cap : dropped) {
        data[cap / 32].effective &= ~(1u << (cap % 32));
        data[cap / 32].permitted &= ~(1u << (cap % 32));
        data[cap / 32].inheritable &= ~(1u << (cap % 32));
    }
    return ::syscall(SYS_capset, &header, data) == 0 && bounded;
}
