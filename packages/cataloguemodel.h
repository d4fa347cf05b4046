#pragma once
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QVector>

#include <limits>

// The catalogue as values: read once from its JSON document, then passed on as these types from
// the search through the staging to the installation writer. The keys are spelled here and
// nowhere else; the builder writes its entries through the same names (catalogueEntryObject).

namespace CatalogueKey {
// Root
constexpr char version[] = "version";
constexpr char mainInfo[] = "main_info";
constexpr char data[] = "data"; // the root's components, and a component's file entries
// Main info entries and components
constexpr char os[] = "os";
constexpr char info[] = "info";
// Components
constexpr char name[] = "name";
constexpr char type[] = "type";
constexpr char subtype[] = "subtype";
constexpr char bit64[] = "bit64";
constexpr char beta[] = "beta";
constexpr char cert[] = "cert";
constexpr char active[] = "active";
constexpr char disable[] = "disable";
constexpr char size[] = "size"; // a component's byte total, an entry's body size, a delta's size
constexpr char count[] = "count";
// File entries
constexpr char targetPath[] = "targetpath";
constexpr char isDir[] = "isdir";
constexpr char sha256[] = "sha256";
constexpr char timeCreated[] = "time_c";
constexpr char timeModified[] = "time_m";
constexpr char timeAccessed[] = "time_r";
constexpr char deltas[] = "deltas";             // zstd deltas, the ones every updater reads
constexpr char methodDeltas[] = "method_deltas"; // deltas of other methods, each naming its method
// Delta items
constexpr char deltaFrom[] = "from";
constexpr char deltaMethod[] = "method";
}

// The name of the payload file that carries the body with this SHA-256 text: "<sha>.bin".
QString payloadFileName(const QString& sha256);

// The times a file entry records; an invalid time is one the file system did not give.
struct CatalogueTimes {
    QDateTime created;
    QDateTime modified;
    QDateTime accessed;
};

// A delta payload the catalogue lists for an entry: its body rebuilt from the body with hash from.
struct CatalogueDelta {
    QString from;
    qint64 size = -1; // -1: missing or not a size
    QString method;   // empty: a zstd delta (under "deltas"); else its method (under "method_deltas")

    bool isZstd() const { return method.isEmpty(); }
};

enum class EntryKind { File, Folder };

// One file entry (file or folder) of a component.
struct CatalogueEntry {
    int componentIndex = -1; // position of its component in the catalogue
    int index = -1;          // position in its component
    QString targetPath;      // relative to the installation folder, "/" as separator (outside input)
    EntryKind kind = EntryKind::File;
    QString sha256;          // empty for a folder
    qint64 size = 0;         // the body's byte size (32-bit in the catalogue); it bounds the download and the unpacking
    CatalogueTimes times;
    QVector<CatalogueDelta> deltas; // those under "deltas" first, then those under "method_deltas"
    // times.modified in milliseconds since the epoch, worked out once per time text when the
    // catalogue is read (a local time costs a look at the system's time zone); for an entry made
    // otherwise it is worked out when asked for (modifiedSinceEpoch).
    qint64 modifiedMSecs = unknownSinceEpoch;

    static constexpr qint64 unknownSinceEpoch = std::numeric_limits<qint64>::min();
    bool isFolder() const { return kind == EntryKind::Folder; }
    qint64 modifiedSinceEpoch() const
    {
        return modifiedMSecs != unknownSinceEpoch ? modifiedMSecs : times.modified.toMSecsSinceEpoch();
    }
    QString payloadName() const { return payloadFileName(sha256); }
};

// One installable component.
struct CatalogueComponent {
    int index = -1;
    QString name;
    QString version;
    QString type;             // lower-cased: "exec", "elster", "updater" or an ordinary one
    int subtype = 0;          // an "exec" component's edition
    QString os;               // ";"-separated operating-system keys
    bool bit64 = false;
    bool beta = false;
    bool cert = false;
    bool preselected = true;  // false only for the exact "active" text "0"
    bool locked = false;      // true only for the exact "disable" text "1"
    QString info;
    qint64 size = 0;          // the byte total the catalogue states
    int count = 0;            // the entry count the catalogue states
    QVector<CatalogueEntry> entries;
};

// A notice shown with the component list.
struct CatalogueNotice {
    QString os;
    QString info;
};

class Catalogue
{
public:
    // Reads every value of the document once, with the readers' defaults for what is missing or
    // of another type. A null document gives an unloaded catalogue and the error text.
    static Catalogue fromDocument(const QJsonDocument& document, QString* errorText = nullptr);
    // The same as fromDocument(catalogueFromBinary(binary)), read straight from the binary JSON
    // bytes: building the document first costs several times the reading. Bytes whose every part
    // is not plainly valid are left to QJsonDocument as before.
    static Catalogue fromBinary(const QByteArray& binary, QString* errorText = nullptr);
    // The error text of a catalogue whose document did not read.
    static QString unreadText();

    // Read from a document (not a null one).
    bool isLoaded() const { return loaded; }
    QString version() const { return versionLabel; }
    const QVector<CatalogueNotice>& notices() const { return noticeList; }
    const QVector<CatalogueComponent>& components() const { return componentList; }
    // By position; an empty component or entry outside the catalogue.
    const CatalogueComponent& component(int index) const;
    const CatalogueEntry& entry(int componentIndex, int entryIndex) const;

private:
    template <typename Object>
    void readRoot(const Object& root);

    bool loaded = false;
    QString versionLabel;
    QVector<CatalogueNotice> noticeList;
    QVector<CatalogueComponent> componentList;
};

// The entry as the builder writes it: the zstd deltas under "deltas" and the others under
// "method_deltas", each key only when it lists some.
QJsonObject catalogueEntryObject(const CatalogueEntry& entry);
