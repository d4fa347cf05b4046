#pragma once
// The throw-away key beside the targets (KV_FUZZ_RELEASE_KEY), which the signed targets trust and
// tools/fuzz signs their seeds with, so that mutations start behind the signature.
#include "fuzzsupport.h"
#include "packages/releasestatement.h"

namespace fuzz {

inline const ReleaseSigningKey& releaseKey()
{
    static ReleaseSigningKey key;
    static const bool loaded = [] {
        QString error;
        return key.load(QStringLiteral(KV_FUZZ_RELEASE_KEY), &error);
    }();
    if (!loaded)
        fail("the fuzz release key does not load");
    return key;
}

} // namespace fuzz
