#pragma once
#include <QList>
#include <QSslCertificate>
#include <QString>

// Settings of the implementation: build-time defaults that the environment overrides.
//   KV_UPDATE_SERVER_HOST  host (optionally host:port) of the update server
//   KV_HELP_SITE_HOST      host of the help web site
//   KV_EXTRA_CA_BUNDLE     PEM file whose certificates are trusted in addition to the system's
//                          and to those built in (KV_BUILTIN_CA_BUNDLE at build time)
//   KV_TRUSTED_KEYS        release keys added to the built-in ones (base64 raw Ed25519 public keys),
//                          in a build made with KV_TRUSTED_KEYS_FROM_ENVIRONMENT only; ignored otherwise
//   KV_ROOT_KEYS           root keys added to the built-in ones (same form), and
//   KV_ROOT_THRESHOLD      how many must sign a key list, both as KV_TRUSTED_KEYS: tests only
QString updateServerHost();
QString helpSiteHost();
QString extraCaBundlePath();

// The release keys whose signed statements the updater requires.
struct TrustedKeysSetting {
    QString text;            // the keys, separated by spaces or semicolons
    bool configured = false; // false: releases are not verified; true without a usable key: all refused
};
TrustedKeysSetting trustedKeysSetting();

// The root keys that sign the key list of valid release keys (docs/release-keys.md). Not
// configured: no key list is read, and the release keys are those of trustedKeysSetting().
struct RootKeysSetting {
    QString text;            // the keys, separated by spaces or semicolons
    int threshold = 1;       // how many distinct root keys must sign a list
    bool configured = false; // true without a usable key: every list, and so every release, is refused
};
RootKeysSetting rootKeysSetting();

// The CA certificates built into this program (none unless the build was given a bundle).
QList<QSslCertificate> builtInCaCertificates();

// Adds the built-in CA certificates and the extra CA bundle, when one is set, to the default SSL
// configuration, beside the system's roots (which Qt keeps looking up as a handshake needs
// them, not loaded into the list); false when the bundle holds no certificate (the built-in ones
// are added anyway). Verification itself is never relaxed. Also routes requests through the
// system's proxy configuration.
bool installExtraCaCertificates(QString* errorText = nullptr);
