#include "app/startupcontext.h"

#include "core/executablefolder.h"
#include "transfer/serversettings.h"

#include <QCoreApplication>

StartupContext StartupContext::fromProcess()
{
    StartupContext context;
    context.arguments = QCoreApplication::arguments();
    context.executableFolder = ::executableFolder();
    context.serverHost = updateServerHost();
    context.helpHost = helpSiteHost();
    context.policy = readUpdatePolicy();
    return context;
}
