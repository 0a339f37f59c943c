#include "frame/quit_signals.h"

#include <csignal>
#include <initializer_list>
#include <pthread.h>
#include <sys/types.h>

namespace quit_signals {

static_assert(sizeof(sigset_t) <= 256 && alignof(sigset_t) <= 16, "Blocker keeps a sigset_t");

Blocker::Blocker()
{
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&set, s);
    ::pthread_sigmask(SIG_BLOCK, &set, reinterpret_cast<sigset_t *>(saved));
}

Blocker::~Blocker()
{
    ::pthread_sigmask(SIG_SETMASK, reinterpret_cast<const sigset_t *>(saved), nullptr);
}

const char *interrupted_help()
{
    return "ended by Ctrl+C, Ctrl+\\, SIGTERM or SIGHUP (a write is finished first)";
}

const char *end_text(bool force)
{
    return force ? "SIGKILL to its process group" : "SIGTERM to its process group";
}

void end_group(long long group, bool force)
{
    if (group > 1)
        ::kill(static_cast<pid_t>(-group), force ? SIGKILL : SIGTERM);
}

} // namespace quit_signals
