#pragma once

// Ends the event loop normally on SIGTERM, SIGINT and SIGHUP (a session logout, a terminal
// closing), so the window is destroyed and the staging file removed as at a normal exit.
void quitOnTerminationSignals();
