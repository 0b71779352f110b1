// A stand-in for a second agent process, for the single-instance test: it makes the same hand-off decision as the
// agent's start-up, under a name of the test's own, and reports what happened on standard output.
#include "platform/single_instance.h"
#include "startup.h"

#include <QCoreApplication>
#include <QTimer>

#include <iostream>

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    zelmora::SingleInstance instance(arguments.value(0));
    if (instance.handOffToRunningAgent(!zelmora::hasAutostartArgument(arguments.mid(1))))
        return 0;
    std::cout << "primary" << std::endl;
    QObject::connect(&instance, &zelmora::SingleInstance::showRequested, [] { std::cout << "show" << std::endl; });
    QTimer::singleShot(30000, &application, &QCoreApplication::quit);
    return application.exec();
}
