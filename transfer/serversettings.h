#pragma once
#include <QString>

// Settings of the implementation: build-time defaults that the environment overrides.
//   KV_UPDATE_SERVER_HOST  host (optionally host:port) of the update server
//   KV_HELP_SITE_HOST      host of the help web site
//   KV_EXTRA_CA_BUNDLE     PEM file whose certificates are trusted in addition to the system's
//   KV_TRUSTED_KEYS        release keys whose signed statements the updater requires (base64 raw
//                          Ed25519 public keys); empty: releases are not verified
QString updateServerHost();
QString helpSiteHost();
QString extraCaBundlePath();
QString trustedKeysText();

// Adds the extra CA bundle, when one is set, to the default SSL configuration. Verification
// itself is never relaxed. Also routes requests through the system's proxy configuration.
bool installExtraCaCertificates(QString* errorText = nullptr);
