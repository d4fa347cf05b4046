#pragma once
#include "flow/stagedfiles.h"
#include "flow/updaterstate.h"
#include "core/logline.h"
#include "core/sha256.h"
#include "packages/compression.h"
#include "transfer/bodyconsumer.h"

#include <QString>

struct FetchResult;

// What one search collects while it runs: its HTML log lines and the bytes it will update.
struct SearchRun {
    LogText logText;
    qint64 totalBytes = 0;
};

// One file entry whose body the search stages, and where it goes in the installation.
struct EntryTarget {
    CatalogueEntry entry;
    QString fullPath;
};

// The most the entry's payload download may bring: the largest payload the builder writes for the
// body size the catalogue gives the entry.
qint64 payloadLimit(const EntryTarget& target);

// What came of a payload written into the staging file as it arrived: where its body lies, its
// length and SHA-256 text. A payload that was damaged, cut or larger than the catalogue allows
// gives the empty body (length 0, the hash of nothing), whatever part of it was written.
struct UnpackedBody {
    qint64 offset = 0;
    qint64 length = 0;
    QString hash;
    bool writeOk = true;
    QString writeError;
    // The payload as it came, for the red line of a payload that does not unpack.
    QString receivedHash;
    qint64 receivedSize = 0;
};

// Unpacks a payload while the download brings it, hashing its body and writing it into its place
// in the staging file, so that no more than one piece of it is held.
class PayloadUnpacker : public BodyConsumer
{
public:
    PayloadUnpacker(qint64 bodySize, const StagedBodyWriter& writer);
    void restart() override;
    void consume(const char* data, qint64 size) override;
    UnpackedBody finish();
    // Of the body, as far as it has come (and unpacked) so far.
    qint64 unpackedSize() const { return bodySize; }

private:
    void unpacked(const char* data, qint64 size);

    StagedBodyWriter writer;
    StreamingInflater inflater;
    Sha256 hash;
    Sha256 received;
    qint64 receivedSize = 0;
    qint64 bodySize = 0;
};

// The unpacker for the entry's payload, bounded by its catalogue size, writing at offset.
std::shared_ptr<PayloadUnpacker> payloadUnpacker(const EntryTarget& target, const StagedBodyWriter& writer);

// Verifies the fetched payload of the entry, appends its body to the staging file and records it
// as needed. false after its red log lines in run.logText; the search must stop then.
bool stageFetchedPayload(UpdaterState& state, SearchRun& run, const FetchResult& fetched, const UnpackedBody& unpacked,
                         const EntryTarget& target);
