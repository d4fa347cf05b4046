#pragma once

// Whether standard error goes to a terminal (a console on Windows) rather than a file or pipe:
// only a person watching it is shown the progress line.
bool standardErrorIsTerminal();
