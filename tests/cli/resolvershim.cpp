// Preloaded into the updater by the test: resolves the one name KV_RESOLVE_NAME to the address
// KV_RESOLVE_ADDRESS, without asking the machine's resolver. A name that only the test knows can
// then be reached directly as well as through a proxy, and no case waits on DNS.
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <netdb.h>
#include <strings.h>

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** result)
{
    using Resolve = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    static const Resolve next = reinterpret_cast<Resolve>(dlsym(RTLD_NEXT, "getaddrinfo"));
    const char* name = std::getenv("KV_RESOLVE_NAME");
    const char* address = std::getenv("KV_RESOLVE_ADDRESS");
    if (node != nullptr && name != nullptr && address != nullptr && strcasecmp(node, name) == 0)
        node = address;
    return next(node, service, hints, result);
}
