#pragma once
#include <QtGlobal>

// The match search of the suffix-array delta builder, on its own for its tests.

// The longest match of data[0, size) in old[0, oldSize), by binary search over the old body's
// suffixes in the order libdivsufsort sorts them (a suffix that is a prefix of another sorts
// before it): its length, and in *position where it starts. count > 0.
qint64 longestSuffixMatch(const qint32* suffixes, qint64 count, const uchar* old, qint64 oldSize, const uchar* data,
                          qint64 size, qint64* position);
