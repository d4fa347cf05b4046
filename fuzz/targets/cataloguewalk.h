#pragma once
class Catalogue;
class QJsonDocument;

namespace fuzz {

// Reads a decoded catalogue the way the component list and the search do: every notice, every
// component with its box text, every file entry key by key and as a key/value map.
void walkCatalogue(const QJsonDocument& catalogue);
// The same for a catalogue already converted to the typed model.
void walkCatalogue(const Catalogue& catalogue);

} // namespace fuzz
