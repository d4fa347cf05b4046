// Preloaded into the updater by the test: takes the place of syslog(3) and appends each entry, as
// "<identity>|<priority>|<text>", to the file KV_SYSLOG_CAPTURE names. A machine's own syslog
// daemon or journal is then neither needed nor touched.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string identity;

void capture(int priority, const char* format, va_list arguments)
{
    const char* path = std::getenv("KV_SYSLOG_CAPTURE");
    if (path == nullptr)
        return;
    char text[4096];
    std::vsnprintf(text, sizeof text, format, arguments);
    if (FILE* file = std::fopen(path, "a")) {
        std::fprintf(file, "%s|%d|%s\n", identity.c_str(), priority, text);
        std::fclose(file);
    }
}

} // namespace

extern "C" {

void openlog(const char* ident, int, int)
{
    identity = ident != nullptr ? ident : "";
}

void closelog()
{
}

void syslog(int priority, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    capture(priority, format, arguments);
    va_end(arguments);
}

// What syslog() becomes under _FORTIFY_SOURCE.
void __syslog_chk(int priority, int, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    capture(priority, format, arguments);
    va_end(arguments);
}

} // extern "C"
