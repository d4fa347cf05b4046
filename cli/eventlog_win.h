#pragma once
#include <cstdint>
#include <string>

// The Windows event log without Qt, so that the call can be built and run on its own under Wine.
namespace eventlog {

enum class EntryType { Information, Warning, Error };

// Writes one entry with text as its only insertion string to the Application log under source.
// false when the log cannot be opened or refuses the entry.
bool report(const std::wstring& source, EntryType type, std::uint32_t eventId, const std::wstring& text);

} // namespace eventlog
