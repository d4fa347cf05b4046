#pragma once
#include <QJsonObject>
#include <QPair>
#include <QString>
#include <QVector>

class QDomElement;

// The attributes of one element as name/value pairs; a lookup takes the first pair of that name.
class CAttributeList
{
public:
    void read(const QDomElement& element);
    bool contains(const QString& name) const;
    QString value(const QString& name) const;   // the empty text when absent

private:
    QVector<QPair<QString, QString>> attributes;
};

// One "group" of the configuration that has a "srcdir": the component it becomes.
struct BuilderGroup {
    QJsonObject component;   // name, version, type, subtype, os, bit64, beta, cert, active, disable, info
    QString sourceFolder;    // "srcdir" after path normalisation
};

// Bounds of a builder configuration; a real one is a few kilobytes, three levels deep.
constexpr int maxBuilderConfigurationSize = 8 << 20;   // bytes
constexpr int maxBuilderConfigurationDepth = 64;       // nested elements, the root included

// The XML builder configuration of mode 1, read as a whole into a document tree.
class CBuilderConfig
{
public:
    // Fails when the file cannot be opened, is not well-formed, is larger than
    // maxBuilderConfigurationSize, nests elements deeper than maxBuilderConfigurationDepth or has
    // entities that expand too far; the reason is also written to the debug output, and *errorText
    // gets it as one line.
    bool load(const QString& path, QString* errorText = nullptr);

    QString targetFolder() const { return trgdir; }   // trimmed and normalised; empty = no target
    QString archivePath() const { return trgfile; }   // trimmed; empty = no archive
    int year() const { return catalogueYear; }
    QString version() const { return releaseVersion; }
    const QVector<QJsonObject>& mainInfos() const { return infos; }
    const QVector<BuilderGroup>& groups() const { return componentGroups; }

private:
    void readRoot(const QDomElement& root);

    QString trgdir;
    QString trgfile;
    int catalogueYear = 0;
    QString releaseVersion;
    QVector<QJsonObject> infos;
    QVector<BuilderGroup> componentGroups;
};

// Component values of a group element; false when the group has no "srcdir" and is dropped.
bool readBuilderGroup(const QDomElement& group, BuilderGroup* result);
