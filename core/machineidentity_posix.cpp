/*
 * Identifies the machine from the first usable system file, with the kept path as the fallback.
 */
#include "core/machineidentity.h"

QString keptMachineIdentityPath()
{
    return QStringLiteral("/var/lib/kontovia/machine-id");
}

MachineIdentity machineIdentity()
{
#ifdef KV_TRUSTED_KEYS_FROM_ENVIRONMENT
    // A build for tests only: the suites play many machines.
    const QByteArray given = qgetenv("KV_MACHINE_ID").trimmed().toLower();
    // An unset or blank variable falls through to the files, as in a normal build.
    if (!given.isEmpty())
        return MachineIdentity{given, QStringLiteral("KV_MACHINE_ID")};
#endif
    return machineIdentityFromFiles({QStringLiteral("/etc/machine-id"), QStringLiteral("/var/lib/dbus/machine-id")},
                                    keptMachineIdentityPath());
}
