// Work run in a forked child, bounded in time and memory: what waits for ever when the code is
// wrong (an open of a pipe nobody has open) or allocates what a bound should have refused
// fails the test instead of stopping the run.
#ifndef MOX_TESTS_RTL_BOUNDED_CHILD_TEST_UTIL_H
#define MOX_TESTS_RTL_BOUNDED_CHILD_TEST_UTIL_H

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

// What a function run in a child process handed back, and how far the child's resident set
// grew at its peak while it ran.
struct TChildOutcome {
    std::string text;  // what it returned, "raised <what>" for an exception, or how the child ended
    int64_t peakGrowth = 0;
};

// Runs f in a forked child, which leaves with _exit. With seconds, SIGALRM ends the child
// once f has run that long. With room, the child's data (RLIMIT_DATA: its heap and private
// writable mappings) may grow by at most room bytes from what it holds when f starts, so an
// allocation past that fails; the address sanitizer's shadow, reserved up front, counts in
// the base and so leaves this bound working, where it defeats RLIMIT_AS.
inline TChildOutcome InChild(const std::function<std::string()>& f, unsigned seconds = 0, int64_t room = 0) {
    auto statusKiB = [](const char* field) -> int64_t {
        std::ifstream in("/proc/self/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::strlen(field));
        return -1;
    };
    int fds[2];
    if (::pipe(fds) != 0) return {"pipe failed", 0};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        if (room > 0) {
            const rlim_t limit = rlim_t(statusKiB("VmData:") * 1024 + room);
            const rlimit lim{limit, limit};
            if (::setrlimit(RLIMIT_DATA, &lim) != 0) ::_exit(3);
        }
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts from here
        const int64_t before = statusKiB("VmHWM:");
        ::signal(SIGALRM, SIG_DFL);
        ::alarm(seconds);
        std::string text;
        try {
            text = f();
        } catch (const std::exception& e) {
            text = std::string("raised ") + e.what();
        }
        ::alarm(0);
        const std::string report = std::to_string((statusKiB("VmHWM:") - before) * 1024) + "\n" + text;
        for (size_t done = 0; done < report.size();) {
            const ssize_t n = ::write(fds[1], report.data() + done, report.size() - done);
            if (n <= 0) ::_exit(2);
            done += size_t(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return {"fork failed", 0};
    }
    std::string report;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
        if (n > 0) report.append(buf, size_t(n));
        else if (errno != EINTR) break;
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) return {"the child was killed by signal " + std::to_string(WTERMSIG(status)), 0};
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || report.find('\n') == std::string::npos)
        return {"the child did not finish", 0};
    const size_t eol = report.find('\n');
    return {report.substr(eol + 1), std::atoll(report.substr(0, eol).c_str())};
}

// The text fn returns when run in a child, or "waited more than <n> s" when the alarm ended
// it.
inline std::string InBoundedChild(const std::function<std::string()>& fn, unsigned seconds = 5) {
    const TChildOutcome outcome = InChild(fn, seconds);
    if (outcome.text == "the child was killed by signal " + std::to_string(SIGALRM))
        return "waited more than " + std::to_string(seconds) + " s";
    return outcome.text;
}

}  // namespace rtltest

#endif  // MOX_TESTS_RTL_BOUNDED_CHILD_TEST_UTIL_H
