#pragma once
#include <QtGlobal>

// Lets the system take the pages of a file-backed memory map out of the process's resident set:
// they stay in the system's file cache (written pages are written back as usual) and come back on
// the next touch. Used while a delta is rebuilt from maps of any size, so that the process's own
// resident memory stays bounded. Nothing is lost; on failure nothing happens.
void releaseMappedPages(const void* start, qint64 size);
