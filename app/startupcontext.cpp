#include "startupcontext.h"

#include "executablefolder.h"
#include "serversettings.h"

#include <QCoreApplication>

StartupContext StartupContext::fromProcess()
{
    StartupContext context;
    context.arguments = QCoreApplication::arguments();
    context.executableFolder = ::executableFolder();
    context.serverHost = updateServerHost();
    context.helpHost = helpSiteHost();
    return context;
}
