#pragma once
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QRegularExpression>
#include <QStringList>

#include <cmath>

// The CLI's JSON document against its description in docs/cli-json.md, field by field.
namespace clijson {

// The document's fields as docs/cli-json.md lists them: path, JSON type, whether null is allowed.
struct Field {
    QString type;
    bool nullable = false;
};

inline QHash<QString, Field> documentedFields()
{
    QHash<QString, Field> fields{{QString(), Field{QStringLiteral("object"), false}}}; // the document
    QFile file(QStringLiteral(KV_SOURCE_DIR "/docs/cli-json.md"));
    if (!file.open(QIODevice::ReadOnly))
        return fields;
    static const QRegularExpression row(QStringLiteral("^\\| `([^`]+)` \\| (number|string|boolean|object|array)( or null)? \\|"));
    for (const QString& line : QString::fromUtf8(file.readAll()).split('\n')) {
        const QRegularExpressionMatch match = row.match(line);
        if (match.hasMatch())
            fields.insert(match.captured(1), Field{match.captured(2), match.capturedLength(3) > 0});
    }
    return fields;
}

inline QString typeOf(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::Double:
        return QStringLiteral("number");
    case QJsonValue::String:
        return QStringLiteral("string");
    case QJsonValue::Bool:
        return QStringLiteral("boolean");
    case QJsonValue::Object:
        return QStringLiteral("object");
    case QJsonValue::Array:
        return QStringLiteral("array");
    default:
        return QStringLiteral("null");
    }
}

// The fields directly below parent ("" for the document, "files[]" for a file).
inline QStringList childrenOf(const QHash<QString, Field>& fields, const QString& parent)
{
    QStringList names;
    const QString prefix = parent.isEmpty() ? QString() : parent + '.';
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        if (!it.key().startsWith(prefix))
            continue;
        const QString rest = it.key().mid(prefix.size());
        if (!rest.isEmpty() && !rest.contains('.') && !rest.contains("[]"))
            names.append(rest);
    }
    return names;
}

// Every documented field is there with its type, and there is nothing the document does not list.
inline void validate(const QHash<QString, Field>& fields, const QString& path, const QJsonValue& value, QStringList* faults)
{
    // An array's elements without a row of their own are objects, described by their fields' rows.
    const Field field = fields.value(path, path.endsWith("[]") ? Field{QStringLiteral("object"), false} : Field());
    if (value.isNull()) {
        if (!field.nullable)
            faults->append(path + ": null");
        return;
    }
    if (typeOf(value) != field.type) {
        faults->append(path + ": " + typeOf(value) + " instead of " + field.type);
        return;
    }
    if (field.type == QLatin1String("number") && value.toDouble() != std::floor(value.toDouble()))
        faults->append(path + ": not an integer");
    if (field.type == QLatin1String("array")) {
        for (const QJsonValue& element : value.toArray())
            validate(fields, path + "[]", element, faults);
    } else if (field.type == QLatin1String("object")) {
        const QJsonObject object = value.toObject();
        const QStringList names = childrenOf(fields, path);
        for (const QString& name : names) {
            const QString child = path.isEmpty() ? name : path + '.' + name;
            if (!object.contains(name))
                faults->append(child + ": missing");
            else
                validate(fields, child, object.value(name), faults);
        }
        for (const QString& key : object.keys()) {
            if (!names.contains(key))
                faults->append((path.isEmpty() ? key : path + '.' + key) + ": not documented");
        }
    }
}

} // namespace clijson
