/*
 * Walks a catalogue through the functions that list its components and aborts the fuzz run when a
 * value breaks a rule. A document is first converted to the typed model, so both overloads share
 * one walk. That walk repeats for each simulated system key, covering notices, then components,
 * then the defaults computed from them. File entries are read only under the empty key, and only
 * for components that apply to the running system.
 */
#include "cataloguewalk.h"

#include "flow/componentdefaults.h"
#include "core/editions.h"
#include "core/oskeys.h"
#include "core/pathutil.h"
#include "fuzzsupport.h"
#include "packages/cataloguemodel.h"

namespace fuzz {

namespace {

// Keys the component list is built against: none (the running system) and simulated ones.
const char* const simulatedKeys[] = {"", "win10", "winxp", "windows"};

void readEntry(const CatalogueEntry& entry)
{
    const QString fullPath = normalizedPath(QStringLiteral("C:\\Kontovia\\")) + entry.targetPath;
    if (!entry.isFolder() && fullPath.isEmpty())
        fail("full path of a file entry is empty");
    (void)entry.payloadName();
    // -1 is the lowest size let through; -2 aborts.
    for (const CatalogueDelta& delta : entry.deltas) {
        if (delta.size < -1)
            fail("delta size below -1");
    }
}

void readComponent(const CatalogueComponent& component, const QString& simulatedKey)
{
    bool generic = false;
    const bool applies = osListApplies(component.os, simulatedKey, &generic);
    if (componentBoxText(component).isEmpty())
        fail("empty component box text");
    // A type must equal its own lower-case form, so "Exec" would abort where "exec" passes.
    if (component.type != component.type.toLower())
        fail("component type not lower-cased");
    (void)isValidEdition(component.subtype);
    // The checks above run for all four keys, but entries are read under the empty one alone, so a
    // component's entries are walked at most once.
    if (!applies || !simulatedKey.isEmpty())
        return; // the search walks the entries of the components listed for the running system
    for (const CatalogueEntry& entry : component.entries) {
        // An entry carries the index of the component that holds it, and the two must agree.
        if (entry.componentIndex != component.index)
            fail("entry of another component");
        readEntry(entry);
    }
}

} // namespace

void walkCatalogue(const QJsonDocument& document)
{
    walkCatalogue(Catalogue::fromDocument(document));
}

void walkCatalogue(const Catalogue& catalogue)
{
    for (const char* key : simulatedKeys) {
        const QString simulatedKey = QString::fromLatin1(key);
        for (const CatalogueNotice& notice : catalogue.notices())
            (void)osListApplies(notice.os, simulatedKey);
        for (const CatalogueComponent& component : catalogue.components())
            readComponent(component, simulatedKey);
        const ComponentDefaults defaults = componentDefaults(catalogue.components(), -1, simulatedKey);
        for (const ComponentDefault& entry : defaults.components) {
            // Each default must lead back to its own component: a default with index 3 needs
            // component(3) to report index 3.
            if (catalogue.component(entry.index).index != entry.index)
                fail("component default outside the catalogue");
        }
    }
}

} // namespace fuzz
