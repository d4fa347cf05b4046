#pragma once
#include <QString>

// The folder that holds the running executable, found without the application object
// (it runs before that exists). "/" separators, no trailing separator.
QString executableFolder();
