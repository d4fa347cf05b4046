#pragma once
#include <QString>

// The folder that holds the running executable, found without the application object
// (it runs before that exists). Native separators as the system gives them, no trailing separator.
QString executableFolder();
