#pragma once

// Ends the event loop normally on SIGTERM, SIGINT and SIGHUP (a session logout, a terminal
// closing), so the window is destroyed and the staging file removed as at a normal exit.
void quitOnTerminationSignals();

// Whether a termination signal has been handled. One that arrives while a modal box of the
// start-up is open ends only that box's loop, so the caller must not enter the event loop then.
bool terminationRequested();
