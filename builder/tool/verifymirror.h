#pragma once
#include <QString>
#include <QStringList>

// kv_update_builder --verify-mirror DIR: the check of an office mirror, its lines on standard
// error, with --json its document on standard output. Returns the exit status: 0 the mirror is
// good, 1 a file is missing or wrong (or nothing to check), 5 a statement was refused.
struct MirrorCommand {
    QString folder;
    QStringList trustedKeys; // --trusted-key values, besides the built-in keys
    bool json = false;
    int workers = 0;
};
int verifyMirror(const MirrorCommand& command);
