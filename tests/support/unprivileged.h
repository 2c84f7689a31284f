// Runs a piece of a test as an unprivileged user, for the permission cases.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace brisk::testing_support {

// Runs `body` as user and group 65534 (in a child process when we are root,
// since root reads and writes past every permission) and returns its exit
// code: 90 when the switch of user failed, 99 when the child did not exit.
inline int AsUnprivilegedUser(const std::function<int()>& body) {
    if (::geteuid() != 0) {
        return body();
    }
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(90);
        }
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

}  // namespace brisk::testing_support
