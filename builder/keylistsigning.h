#pragma once
#include "packages/keylist.h"
#include "builder/releasesigning.h"

#include <QByteArray>
#include <QList>
#include <QString>

// The vendor's side of the key list: the text a release manager writes, signed with root keys.

// The list's text: one entry a line, "#" starts a comment.
//   version <number>          the list's version, higher than every list published before
//   valid <base64 public key> a release key whose statements count
//   revoked <base64 public key or 16 hex digits of its key id>
// False with a text naming the line on anything else.
bool parseKeyListText(const QByteArray& text, KeyList* list, QString* errorText);

// Signs the list's content with every root key and writes it to path. A file already there with
// the same content keeps its signatures (the holders of the root keys sign one after the other);
// one with other content is replaced only by a higher version. *summary: what the file now holds.
bool signKeyListFile(const KeyList& content, const QList<const ReleaseSigningKey*>& rootKeys, const QString& path,
                     QStringList* summary, QString* errorText);

// Beside a statement just signed (statementPath, not yet written): its extension, and with a key
// list in signing, a copy of the list at keyListCopy. Refuses a list that does not name the signing
// key as valid and a release number beyond its signing time plus the margin, which updaters with
// root keys would refuse.
bool writeStatementCompanions(const ReleaseSigning& signing, const QByteArray& statementBytes,
                              const QString& statementPath, const QString& keyListCopy, QString* errorText);
