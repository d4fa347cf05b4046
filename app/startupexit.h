#pragma once

// How the window's process ends when its start-up decides that it ends at once. The numbers
// match those of kv_updater_2_cli for the same situations (docs/cli.md).
enum class StartupExit : int {
    None = 0,                 // the window opens
    BuildFailed = 1,          // mode 1: the update files could not be built
    ConfigurationMissing = 2, // mode 1: no file at the --conf path
    LockRefused = 1,          // the installation's lock file cannot be used (the box names it)
    AnotherRun = 6,           // another run held the installation for the whole wait
    HeldByPolicy = 12,        // the administrator's policy turned updates off
};
