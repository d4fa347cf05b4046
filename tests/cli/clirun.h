#pragma once
#include "testsupport.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

// What one run of a program gave: exit code -1 when it did not end normally (err says why).
struct RunResult {
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs the program to its end (two minutes at most) with the environment given.
inline RunResult runProgram(const QString& program, const QStringList& arguments,
                            const QProcessEnvironment& environment)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    RunResult result;
    if (!waitForNormalEnd(process, 120000, &result.err))
        return result;
    result.exitCode = process.exitCode();
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

// The environment with every variable of extra set over it.
inline QProcessEnvironment withExtra(QProcessEnvironment environment, const QProcessEnvironment& extra)
{
    for (const QString& name : extra.keys())
        environment.insert(name, extra.value(name));
    return environment;
}
