#include "interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace vokhost {

namespace {

std::atomic<int> caught{0};
// Written by the handler, read by waitForInterrupt: wakes a wait on any thread.
int wakePipe[2] = {-1, -1};

// The first signal asks for the orderly stop; a second one, for a run that
// hangs on its way down, ends the process where it stands with 128 + the
// signal, as a shell reports a killed program.
extern "C" void onInterrupt(int signal)
{
    const int saved = errno;
    if (caught.exchange(signal) != 0) {
        static const char forced[] = "vokhost: interrupted again: stopping at once\n";
        if (::write(STDERR_FILENO, forced, sizeof forced - 1) < 0) { /* nothing more to do */ }
        ::_exit(128 + signal);
    }
    const char byte = 1;
    if (::write(wakePipe[1], &byte, 1) < 0) { /* full: a wake is pending already */ }
    errno = saved;
}

}  // namespace

void catchInterrupts()
{
    static bool installed = false;
    if (installed) return;
    installed = true;
    if (::pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

bool interrupted() { return caught.load() != 0; }

int waitForInterrupt()
{
    catchInterrupts();
    while (caught.load() == 0) {
        pollfd wait{wakePipe[0], POLLIN, 0};
        if (::poll(&wait, 1, -1) > 0) {
            char drain[16];
            while (::read(wakePipe[0], drain, sizeof drain) > 0) {
            }
        }
    }
    return caught.load();
}

}  // namespace vokhost
