// A stand-in for an agent in the middle of a job, for the leftover-file sweep on Windows: it makes one of the print
// pipeline's temporary files in the folder it is given, holds it as the pipeline does, and waits to be ended.
#include "platform/held_file.h"
#include "services/print/temporary_files.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTemporaryFile>
#include <QTimer>

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const QString folder = QCoreApplication::arguments().value(1);
    QTemporaryFile file(folder + QLatin1Char('/') + QFileInfo(zelmora::print::outputDocumentTemplate()).fileName());
    // Ended from outside, as a crash or Task Manager ends an agent: the file stays behind.
    file.setAutoRemove(false);
    if (folder.isEmpty() || !file.open() || !zelmora::holdOpenFile(file) || file.write("%PDF-1.7\n") < 0 ||
        !file.flush())
        return 1;
    QTimer::singleShot(120000, &application, &QCoreApplication::quit);
    return application.exec();
}
