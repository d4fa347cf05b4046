#pragma once
#include "builder/suffixdeltabuilder.h"

#include <QByteArray>
#include <QString>

// Making the x86-64 deltas of packages/x86delta.h: triples from a match of the two bodies with
// their addresses named, an address map drawn from the copies (and from the sections' names where
// no copy tells), and the differences with every reference of the old body predicted.

// About what making one holds beside the two bodies: a suffix-array delta's working memory for its
// match, the two bodies with their addresses named, the differences and their runs.
qint64 x86DeltaWorkingMemory(qint64 oldSize, qint64 newSize, int threads);

// Deterministic: the same bodies give the same bytes whatever the number of threads. plainMatch
// is the suffix-array delta's match of the two bodies as they are (matchForSuffixDelta): the
// address map it gives names the new body's addresses in the old image's terms, and the bodies
// with each field that holds an address replaced by that address are matched again, so that the
// copies reach across moved addresses and tables of addresses line up. That match gives the
// delta's triples and address map. The stretches are matched on this many threads, with a pool as
// matchForSuffixDelta does. false (and *error) when a body is not an x86-64 ELF64 or PE32+ image,
// the map would have too many pieces, or zstd refuses.
bool makeX86Delta(const QByteArray& oldBody, const QByteArray& newBody, const SuffixMatch& plainMatch, QByteArray* delta,
                  QString* error, int threads = 1, QThreadPool* pool = nullptr);
// With a plain match of its own.
bool makeX86Delta(const QByteArray& oldBody, const QByteArray& newBody, QByteArray* delta, QString* error,
                  int threads = 1);
