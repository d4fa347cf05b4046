// Preloaded into a test process: geteuid() returns the number in KV_FAKE_EUID when it is set, so
// one suite can run the elevated and the unelevated paths whatever user runs it.
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

extern "C" uid_t geteuid(void)
{
    if (const char* fake = getenv("KV_FAKE_EUID"); fake && *fake)
        return uid_t(strtoul(fake, nullptr, 10));
    using Real = uid_t (*)(void);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "geteuid"));
    return real();
}

// getuid() likewise from KV_FAKE_UID: a process that fakes both from its start looks like an
// ordinary user's, not like a setuid program (which Qt refuses to run).
extern "C" uid_t getuid(void)
{
    if (const char* fake = getenv("KV_FAKE_UID"); fake && *fake)
        return uid_t(strtoul(fake, nullptr, 10));
    using Real = uid_t (*)(void);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getuid"));
    return real();
}
