#pragma once
#include <functional>

// Looks a few times a second whether stillRunning() has turned false, for up to seconds; true as
// soon as it has, false when the time is up first.
bool waitForClose(int seconds, const std::function<bool()>& stillRunning);
