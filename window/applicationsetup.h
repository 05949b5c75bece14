#pragma once

#include <QApplication>

#include <memory>

// The application object as the tool runs it: Qt's high-DPI scaling switched on before it exists, Qt's own
// texts (file chooser, standard buttons, context menus, serial errors) in German like the rest of the tool,
// and the core's log lines on standard error without their category. The entry point and the tests create
// it here, so both start the same way. argc must outlive the object.
std::unique_ptr<QApplication> createApplication(int &argc, char **argv);
