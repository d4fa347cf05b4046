/*
 * Asks isatty, which returns 1 only for a terminal.
 */
#include "cli/terminal.h"

#include <unistd.h>

bool standardErrorIsTerminal()
{
    return ::isatty(STDERR_FILENO) == 1;
}
