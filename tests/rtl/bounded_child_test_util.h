// For work that waits for ever when the code is wrong (an open of a pipe nobody has open):
// it runs in a forked child that an alarm ends after a few seconds, so that a hang fails the
// test instead of stopping the run.
#ifndef MOX_TESTS_RTL_BOUNDED_CHILD_TEST_UTIL_H
#define MOX_TESTS_RTL_BOUNDED_CHILD_TEST_UTIL_H

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "mox/rtl.h"

namespace rtltest {

// What fn raised: "<class> <errno> <message>" for the file errors, "Exception <message>"
// for any other of the library's, or "none".
inline std::string RaisedBy(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const mox::EFOpenError& e) {
        return "EFOpenError " + std::to_string(e.OSErrorCode()) + " " + e.Message();
    } catch (const mox::EFCreateError& e) {
        return "EFCreateError " + std::to_string(e.OSErrorCode()) + " " + e.Message();
    } catch (const mox::EStreamError& e) {
        return "EStreamError " + std::to_string(e.OSErrorCode()) + " " + e.Message();
    } catch (const mox::Exception& e) {
        return "Exception " + e.Message();
    }
    return "none";
}

// The text fn returns when run in a child, or what became of the child: "waited more than
// <n> s" when the alarm ended it.
inline std::string InBoundedChild(const std::function<std::string()>& fn, unsigned seconds = 5) {
    int out[2];
    if (::pipe(out) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        ::signal(SIGALRM, SIG_DFL);
        ::alarm(seconds);
        std::string text;
        try {
            text = fn();
        } catch (const std::exception& e) {
            text = std::string("unexpected: ") + e.what();
        }
        for (size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(out[1], text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += size_t(n);
        }
        ::_exit(0);
    }
    ::close(out[1]);
    if (pid < 0) {
        ::close(out[0]);
        return "fork failed";
    }
    std::string text;
    char buf[512];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buf, size_t(n));
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) return text + "waited more than " + std::to_string(seconds) + " s";
    if (!WIFEXITED(status)) return text + " (child died)";
    return text;
}

}  // namespace rtltest

#endif  // MOX_TESTS_RTL_BOUNDED_CHILD_TEST_UTIL_H
