#pragma once
#include "check/updaterstate.h"
#include "core/sha256.h"
#include "packages/compression.h"
#include "transfer/bodyconsumer.h"

#include <QString>

struct FetchResult;

// What one search collects while it runs: its HTML log lines and the bytes it will update.
struct SearchRun {
    QString logText;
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

// A payload's body and the SHA-256 text of it; the body is empty when the payload was damaged,
// cut or larger than the catalogue allows.
struct UnpackedBody {
    QByteArray body;
    QString hash;
    // The payload as it came, for the red line of a payload that does not unpack.
    QString receivedHash;
    qint64 receivedSize = 0;
};

// Unpacks a payload and hashes its body while the download brings it.
class PayloadUnpacker : public BodyConsumer
{
public:
    explicit PayloadUnpacker(qint64 bodySize) : inflater(bodySize) {}
    void restart() override;
    void consume(const char* data, qint64 size) override;
    UnpackedBody finish();

private:
    StreamingInflater inflater;
    Sha256 hash;
    qint64 hashed = 0;
    Sha256 received;
    qint64 receivedSize = 0;
};

// The unpacker for the entry's payload, bounded by its catalogue size.
std::shared_ptr<PayloadUnpacker> payloadUnpacker(const EntryTarget& target);

// Verifies the fetched payload of the entry, appends its body to the staging file and records it
// as needed. false after its red log lines in run.logText; the search must stop then.
bool stageFetchedPayload(UpdaterState& state, SearchRun& run, const FetchResult& fetched, const UnpackedBody& unpacked,
                         const EntryTarget& target);
