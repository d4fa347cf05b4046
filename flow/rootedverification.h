#pragma once
#include "flow/releasestate.h"
#include "packages/releasestatement.h"

#include <QByteArray>
#include <QList>
#include <QString>

// Releases under root keys (docs/release-keys.md): the key list, signed by k of the n root keys,
// names the release keys whose statements count; the statement extension gives the signing time.

struct RootKeys {
    bool configured = false;
    QList<QByteArray> keys;
    int threshold = 1;
};
// As built in (KV_ROOT_KEYS, KV_ROOT_THRESHOLD; see transfer/serversettings.h).
RootKeys rootKeys();

// One file of a release and where it came from (a URL or a path, for the refusal line).
struct ReleaseFile {
    QByteArray bytes;   // empty: missing
    QString source;
};

struct RootedFiles {
    ReleaseFile statement;   // "info_v2.sig" or "<archive>.sig"
    ReleaseFile keyList;     // "keys_v2.bin" or "<archive>.keys"
    ReleaseFile extension;   // "info_v2.sigx" or "<archive>.sigx"
};

struct RootedVerdict {
    bool valid = false;
    ReleaseStatement statement;
    VerifiedSigner signer;
    qint64 signedAt = 0; // the signing time its extension carries
    QString refusal;   // why not, in German
    QString source;    // the file the refusal is about
};

// In this order: the key list (its root signatures, then its version against the highest one
// recorded), the statement (a revoked key is said as such), the extension (the statement's own,
// the signing time, the number against it), the floor (fast-forward: releases of revoked keys no
// longer hold), and the highest release verified for the year (freeze).
RootedVerdict verifyRootedRelease(const RootKeys& roots, const RootedFiles& files, const StatementExpectation& expected,
                                  const QString& installationFolder);
