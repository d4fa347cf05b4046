#pragma once
#include <QString>
#include <QStringList>

// kv_update_builder --sign-key-list LIST.txt --root-key A.pem [--root-key B.pem ...] --target DIR:
// signs the key list written in LIST.txt (docs/release-keys.md) with the root keys and writes
// DIR/keys_v2.bin; signatures of the same list already there are kept, so the holders of the root
// keys may sign one after the other. Returns the exit status: 0 written, 1 failed, 2 usage error.
struct KeyListCommand {
    QString listText;     // LIST.txt
    QStringList rootKeys; // PEM files
    QString targetFolder;
};
int signKeyListCommand(const KeyListCommand& command, void (*printLine)(const QString&));
