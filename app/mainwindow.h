#pragma once
#include "startupcontext.h"

#include <QMainWindow>

class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(const StartupContext& context = StartupContext::fromProcess(),
                        QWidget* parent = nullptr);
    ~MainWindow() override;

    // Mode 1 may decide during construction that the process ends at once with status 0.
    bool endsProcess() const { return processEnds; }

private:
    void buildForm();
    void installTranslations();
    void setIdentity();

    StartupContext context;
    bool processEnds = false;
};
