#pragma once
#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

// One fuzz input through one reader; always 0. Defined once per target in targets/<name>.cpp,
// called by libFuzzer and by the replay suites of the committed regression inputs.
int fuzzOne(const uint8_t* data, size_t size);

namespace fuzz {

// Silences Qt's messages (damaged input makes the readers warn on every input); idempotent.
void setUp();
// A path in this process's private scratch folder.
QString scratchPath(const QString& name);
// Writes the input to a scratch file and returns its path; aborts when it cannot be written,
// since every later run would test nothing.
QString writeScratch(const QString& name, const uint8_t* data, size_t size);
// Aborts the run: a reader broke an invariant that its callers rely on.
[[noreturn]] void fail(const char* what);

} // namespace fuzz
