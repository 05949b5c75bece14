/*
 * Creates the QCoreApplication that arguments() needs, then runs the tool.
 */
#include "clitool.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    return clitool::run(QCoreApplication::arguments());
}
