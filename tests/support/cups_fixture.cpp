#include "support/cups_fixture.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <cups/cups.h>

#include <algorithm>

#include <signal.h>

namespace {

const QString cupsdProgram = QStringLiteral("/usr/sbin/cupsd");

bool writeFile(const QString &path, const QByteArray &content, QFile::Permissions permissions)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size() &&
           file.setPermissions(permissions);
}

// Lets anyone do anything and shows job titles, so tests need no authentication.
const QByteArray schedulerPolicy = "<Policy default>\n"
                                   "  JobPrivateAccess all\n  JobPrivateValues none\n"
                                   "  SubscriptionPrivateAccess all\n  SubscriptionPrivateValues none\n"
                                   "  <Limit All>\n    Order deny,allow\n  </Limit>\n"
                                   "</Policy>\n";

// Ask the system for a free port; cupsd binds it a moment later.
quint16 freePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

} // namespace

CupsFixture::CupsFixture()
{
    if (!_dir.isValid()) {
        _error = QStringLiteral("Cannot create a temporary directory");
        return;
    }
    // cupsd runs filters as its unprivileged user, which must reach the passthru filter.
    QFile::setPermissions(_dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                           QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    if (!writeFiles())
        return;
    // The probed port can be taken by someone else before cupsd binds it: try a few.
    for (int attempt = 0; attempt < 3 && !start(freePort()); ++attempt) {
    }
    if (_port == 0)
        return;
    _error.clear();
    qputenv("CUPS_SERVER", server().toUtf8());
    cupsSetServer(server().toUtf8().constData());
}

CupsFixture::~CupsFixture()
{
    stopIppPrinter();
    if (_bus.state() != QProcess::NotRunning) {
        _bus.kill();
        _bus.waitForFinished(5000);
    }
    if (_cupsd.state() == QProcess::NotRunning)
        return;
    resumeScheduler(); // a stopped process would not act on the terminate until continued
    _cupsd.terminate();
    if (!_cupsd.waitForFinished(5000)) {
        _cupsd.kill();
        _cupsd.waitForFinished(5000);
    }
}

QString CupsFixture::server() const
{
    // "localhost", not 127.0.0.1: libcups matches queue URIs by host name when it looks up a destination's details.
    return QStringLiteral("localhost:%1").arg(_port);
}

bool CupsFixture::writeFiles()
{
    const QString root = _dir.path();
    for (const char *sub :
         {"spool", "tmp", "cache", "state", "log", "out", "bin/backend", "ipp/spool", "ipp/printed"}) {
        if (!QDir(root).mkpath(QString::fromLatin1(sub))) {
            _error = QStringLiteral("Cannot create %1/%2").arg(root, QString::fromLatin1(sub));
            return false;
        }
    }
    const QByteArray r = root.toUtf8();
    // The scheduler's programs are the system's, but for a backend directory of our own.
    for (const char *sub : {"daemon", "filter", "cgi-bin", "driver", "monitor", "notifier"}) {
        const QString link = root + QStringLiteral("/bin/") + QString::fromLatin1(sub);
        if (!QFile::exists(link) && !QFile::link(QStringLiteral("/usr/lib/cups/") + QString::fromLatin1(sub), link)) {
            _error = QStringLiteral("Cannot link %1").arg(link);
            return false;
        }
    }
    // The system's IPP backend, for queues of a network printer.
    const QString ippBackend = root + QStringLiteral("/bin/backend/ipp");
    if (!QFile::exists(ippBackend) && !QFile::link(QStringLiteral("/usr/lib/cups/backend/ipp"), ippBackend)) {
        _error = QStringLiteral("Cannot link %1").arg(ippBackend);
        return false;
    }
    const QByteArray files = "FileDevice Yes\nServerRoot " + r + "\nServerBin " + r + "/bin\nRequestRoot " + r +
                             "/spool\nTempDir " + r + "/tmp\nCacheDir " + r + "/cache\nStateDir " + r +
                             "/state\nAccessLog " + r + "/log/access_log\nErrorLog " + r + "/log/error_log\nPageLog " +
                             r + "/log/page_log\nSystemGroup root\n";
    // The passthru filter hands the PDF on unchanged; a raw queue with a file: device would write nothing.
    const QByteArray passthru = "#!/bin/sh\nif [ -n \"$6\" ]; then exec cat \"$6\"; else exec cat; fi\n";
    // The same, after a line with the options the driver is given (filter argument 5).
    const QByteArray optionsPassthru = "#!/bin/sh\nprintf 'options: %s\\n' \"$5\"\n"
                                       "if [ -n \"$6\" ]; then exec cat \"$6\"; else exec cat; fi\n";
    const QByteArray ppd = "*PPD-Adobe: \"4.3\"\n*FormatVersion: \"4.3\"\n*FileVersion: \"1.0\"\n"
                           "*LanguageVersion: English\n*LanguageEncoding: ISOLatin1\n*PCFileName: \"PASSTHRU.PPD\"\n"
                           "*Manufacturer: \"Test\"\n*Product: \"(Passthru)\"\n*ModelName: \"Test Passthru\"\n"
                           "*ShortNickName: \"Test Passthru\"\n*NickName: \"Test Passthru\"\n"
                           "*PSVersion: \"(3010.000) 0\"\n*LanguageLevel: \"3\"\n*ColorDevice: True\n"
                           "*DefaultColorSpace: RGB\n*FileSystem: False\n*Throughput: \"1\"\n"
                           "*cupsFilter2: \"application/pdf application/vnd.cups-pdf 0 " +
                           r +
                           "/passthru\"\n"
                           "*OpenUI *PageSize/Media Size: PickOne\n*OrderDependency: 10 AnySetup *PageSize\n"
                           "*DefaultPageSize: A4\n*PageSize A4/A4: \"<</PageSize[595 842]>>setpagedevice\"\n"
                           "*CloseUI: *PageSize\n*OpenUI *PageRegion: PickOne\n"
                           "*OrderDependency: 10 AnySetup *PageRegion\n*DefaultPageRegion: A4\n"
                           "*PageRegion A4/A4: \"<</PageSize[595 842]>>setpagedevice\"\n*CloseUI: *PageRegion\n"
                           "*DefaultImageableArea: A4\n*ImageableArea A4/A4: \"0 0 595 842\"\n"
                           "*DefaultPaperDimension: A4\n*PaperDimension A4/A4: \"595 842\"\n";
    // The paper backend: "STATE:" lines on standard error set the queue's state reasons, as real backends do, and exit
    // status 4 (CUPS_BACKEND_STOP) stops the queue and holds the job until the queue is started again.
    const QByteArray paperBackend =
        "#!/bin/sh\n"
        "if [ $# -eq 0 ]; then echo 'direct paper \"Unknown\" \"Test paper printer\"'; exit 0; fi\n"
        "out=\"${DEVICE_URI#paper:}\"\n"
        "if [ -e \"$out.paper-out\" ]; then\n"
        "  echo 'STATE: +media-empty-error' >&2\n"
        "  echo 'ERROR: The printer is out of paper.' >&2\n"
        "  exit 4\n"
        "fi\n"
        "echo 'STATE: -media-empty-error' >&2\n"
        "if [ -n \"$6\" ]; then cat \"$6\" > \"$out\"; else cat > \"$out\"; fi\n";
    // The IPP printer's print command: it prints each document by keeping a copy; out of paper, it says so and holds
    // the job until paper is loaded, as a printer does.
    const QByteArray ippCommand = "#!/bin/sh\n"
                                  "flag='" +
                                  r +
                                  "/ipp/paper-out'\n"
                                  "if [ -e \"$flag\" ]; then\n"
                                  "  echo 'STATE: +media-empty,media-needed' >&2\n"
                                  "  while [ -e \"$flag\" ]; do sleep 0.2; done\n"
                                  "  echo 'STATE: -media-empty,media-needed' >&2\n"
                                  "fi\n"
                                  "cp \"$1\" '" +
                                  r + "/ipp/printed/'\"$(date +%s%N)\"\n";
    const QFile::Permissions readable = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
    const QFile::Permissions executable =
        readable | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther; // 0755, as cupsd demands of filters
    // 0700: cupsd runs such a backend as root, so it may write the output folder.
    const QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    if (!writeFile(root + "/cups-files.conf", files, readable) ||
        !writeFile(root + "/passthru", passthru, executable) ||
        !writeFile(root + "/options-passthru", optionsPassthru, executable) ||
        !writeFile(root + "/ipp/print-command", ippCommand, executable) ||
        !writeFile(root + "/passthru.ppd", ppd, readable) ||
        !writeFile(root + "/bin/backend/paper", paperBackend, ownerOnly)) {
        _error = QStringLiteral("Cannot write the scheduler's files in %1").arg(root);
        return false;
    }
    return true;
}

bool CupsFixture::start(quint16 port)
{
    // Listen on the loopback address only: a Port line would listen on every interface. Queues and jobs are saved at
    // once, not up to 30 s later, so a restarted scheduler finds what the previous one had.
    const QByteArray conf = "Listen 127.0.0.1:" + QByteArray::number(port) +
                            "\nLogLevel warn\nWebInterface No\nDefaultAuthType None\nDirtyCleanInterval 0\n"
                            "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n" +
                            schedulerPolicy;
    if (port == 0 || !writeFile(_dir.filePath("cupsd.conf"), conf, QFile::ReadOwner | QFile::WriteOwner)) {
        _error = QStringLiteral("Cannot prepare cupsd.conf");
        return false;
    }
    _cupsd.setProcessChannelMode(QProcess::MergedChannels);
    _cupsd.start(cupsdProgram, {QStringLiteral("-f"), QStringLiteral("-c"), _dir.filePath("cupsd.conf"),
                                QStringLiteral("-s"), _dir.filePath("cups-files.conf")});
    if (!_cupsd.waitForStarted(5000)) {
        _error = QStringLiteral("Cannot start %1: %2").arg(cupsdProgram, _cupsd.errorString());
        return false;
    }
    const QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired() && _cupsd.state() == QProcess::Running) {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, port);
        if (probe.waitForConnected(200)) {
            _port = port;
            return true;
        }
        QThread::msleep(50);
    }
    QFile log(_dir.filePath("log/error_log"));
    log.open(QIODevice::ReadOnly);
    _error = QStringLiteral("cupsd did not answer on port %1: %2 %3")
                 .arg(port)
                 .arg(QString::fromLocal8Bit(_cupsd.readAll()), QString::fromLocal8Bit(log.readAll()));
    _cupsd.kill();
    _cupsd.waitForFinished(5000);
    return false;
}

bool CupsFixture::stopScheduler()
{
    resumeScheduler();
    _cupsd.terminate();
    if (!_cupsd.waitForFinished(10000)) {
        _error = QStringLiteral("cupsd did not stop");
        return false;
    }
    return true;
}

bool CupsFixture::restartScheduler()
{
    if (_cupsd.state() != QProcess::NotRunning) {
        _error = QStringLiteral("cupsd is still running");
        return false;
    }
    const quint16 port = _port;
    if (!start(port)) {
        _port = port; // keep server() naming the port clients were pointed at
        return false;
    }
    _error.clear();
    return true;
}

bool CupsFixture::pauseScheduler()
{
    if (_cupsd.state() != QProcess::Running || ::kill(pid_t(_cupsd.processId()), SIGSTOP) != 0) {
        _error = QStringLiteral("cupsd could not be paused");
        return false;
    }
    _paused = true;
    return true;
}

bool CupsFixture::resumeScheduler()
{
    if (!_paused)
        return true;
    if (::kill(pid_t(_cupsd.processId()), SIGCONT) != 0) {
        _error = QStringLiteral("cupsd could not be resumed");
        return false;
    }
    _paused = false;
    return true;
}

bool CupsFixture::run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, QStringList{QStringLiteral("-h"), server()} + arguments);
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        _error = QStringLiteral("%1 %2 failed: %3")
                     .arg(program, arguments.join(QLatin1Char(' ')), QString::fromLocal8Bit(process.readAll()));
        return false;
    }
    return true;
}

bool CupsFixture::addQueue(const QString &name, const QString &description, const QString &location)
{
    return addQueueWithDevice(name, QStringLiteral("file://") + outputPath(name), description, location);
}

bool CupsFixture::addQueueWithDevice(const QString &name, const QString &device, const QString &description,
                                     const QString &location, const QString &ppd)
{
    // A queue made anew has printed nothing, whatever an earlier queue of its name left in the output file.
    QFile::remove(outputPath(name));
    QStringList arguments{QStringLiteral("-p"),
                          name,
                          QStringLiteral("-E"),
                          QStringLiteral("-v"),
                          device,
                          QStringLiteral("-P"),
                          ppd.isEmpty() ? _dir.filePath("passthru.ppd") : ppd};
    if (!description.isEmpty())
        arguments << QStringLiteral("-D") << description;
    if (!location.isEmpty())
        arguments << QStringLiteral("-L") << location;
    return run(QStringLiteral("lpadmin"), arguments);
}

bool CupsFixture::startIppPrinter()
{
    if (_ippPrinter.state() != QProcess::NotRunning)
        return true;
    if (_bus.state() == QProcess::NotRunning) {
        _bus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                   QStringLiteral("--address=unix:path=") + _dir.filePath("ipp/bus")});
        const QDeadlineTimer deadline(10000);
        while (!QFile::exists(_dir.filePath("ipp/bus")) && !deadline.hasExpired())
            QThread::msleep(20);
        if (!QFile::exists(_dir.filePath("ipp/bus"))) {
            _error = QStringLiteral("dbus-daemon did not start for the IPP printer");
            return false;
        }
    }
    if (_ippPort == 0)
        _ippPort = freePort();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"),
                       QStringLiteral("unix:path=") + _dir.filePath("ipp/bus"));
    _ippPrinter.setProcessEnvironment(environment);
    _ippPrinter.setProcessChannelMode(QProcess::MergedChannels);
    // "-r off": no DNS-SD announcement; "-s 10,10": a colour printer; "localhost": it listens on both of its addresses.
    _ippPrinter.start(QStringLiteral("ippeveprinter"),
                      {QStringLiteral("-r"), QStringLiteral("off"), QStringLiteral("-n"), QStringLiteral("localhost"),
                       QStringLiteral("-p"), QString::number(_ippPort), QStringLiteral("-s"), QStringLiteral("10,10"),
                       QStringLiteral("-f"), QStringLiteral("application/pdf"), QStringLiteral("-d"),
                       _dir.filePath("ipp/spool"), QStringLiteral("-c"), _dir.filePath("ipp/print-command"),
                       QStringLiteral("Shop IPP Printer")});
    if (!_ippPrinter.waitForStarted(5000)) {
        _error = QStringLiteral("Cannot start ippeveprinter: %1").arg(_ippPrinter.errorString());
        return false;
    }
    const QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired() && _ippPrinter.state() == QProcess::Running) {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, _ippPort);
        if (probe.waitForConnected(200))
            return true;
        QThread::msleep(50);
    }
    _error = QStringLiteral("ippeveprinter did not answer on port %1: %2")
                 .arg(_ippPort)
                 .arg(QString::fromLocal8Bit(_ippPrinter.readAll()));
    _ippPrinter.kill();
    _ippPrinter.waitForFinished(5000);
    return false;
}

bool CupsFixture::stopIppPrinter()
{
    if (_ippPrinter.state() == QProcess::NotRunning)
        return true;
    _ippPrinter.kill();
    if (!_ippPrinter.waitForFinished(5000)) {
        _error = QStringLiteral("ippeveprinter did not end");
        return false;
    }
    return true;
}

bool CupsFixture::addIppPrinterQueue(const QString &name)
{
    setIppPaperOut(false);
    // A queue made anew has printed nothing, whatever an earlier queue of the printer's printed.
    QDir printed(_dir.filePath("ipp/printed"));
    for (const QString &file : printed.entryList(QDir::Files))
        printed.remove(file);
    if (!stopIppPrinter() || !startIppPrinter())
        return false;
    const QString uri = QStringLiteral("ipp://localhost:%1/ipp/print").arg(_ippPort);
    return run(QStringLiteral("lpadmin"),
               {QStringLiteral("-p"), name, QStringLiteral("-E"), QStringLiteral("-v"), uri, QStringLiteral("-m"),
                QStringLiteral("everywhere"), QStringLiteral("-D"), QStringLiteral("Shop printer")});
}

bool CupsFixture::setIppPaperOut(bool out)
{
    const QString flag = _dir.filePath("ipp/paper-out");
    if (!out)
        return !QFile::exists(flag) || QFile::remove(flag);
    if (!writeFile(flag, {}, QFile::ReadOwner | QFile::WriteOwner)) {
        _error = QStringLiteral("Cannot write %1").arg(flag);
        return false;
    }
    return true;
}

int CupsFixture::ippPrintedCount() const
{
    return int(QDir(_dir.filePath("ipp/printed")).entryList(QDir::Files).size());
}

bool CupsFixture::addColorModelQueue(const QString &name, const QStringList &colorModels)
{
    QFile base(_dir.filePath("passthru.ppd"));
    if (colorModels.isEmpty() || !base.open(QIODevice::ReadOnly)) {
        _error = QStringLiteral("Cannot read the passthru PPD");
        return false;
    }
    QByteArray ppd = base.readAll().replace("/passthru\"", "/options-passthru\"");
    ppd += "*OpenUI *ColorModel/Output Mode: PickOne\n*OrderDependency: 10 AnySetup *ColorModel\n*DefaultColorModel: " +
           colorModels.first().toUtf8() + "\n";
    for (const QString &model : colorModels)
        ppd += "*ColorModel " + model.toUtf8() + "/" + model.toUtf8() + ": \"\"\n";
    ppd += "*CloseUI: *ColorModel\n";
    const QString path = _dir.filePath(name + QStringLiteral(".ppd"));
    if (!writeFile(path, ppd, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther)) {
        _error = QStringLiteral("Cannot write %1").arg(path);
        return false;
    }
    return addQueueWithDevice(name, QStringLiteral("file://") + outputPath(name), {}, {}, path);
}

QString CupsFixture::driverOptions(const QString &name) const
{
    const QByteArray printed = printedBytes(name);
    if (!printed.startsWith("options: "))
        return {};
    return QString::fromUtf8(printed.mid(9, printed.indexOf('\n') - 9));
}

bool CupsFixture::setDefault(const QString &name)
{
    return run(QStringLiteral("lpadmin"), {QStringLiteral("-d"), name});
}

bool CupsFixture::stopQueue(const QString &name, const QString &reason)
{
    if (reason.isEmpty())
        return run(QStringLiteral("cupsdisable"), {name});
    return run(QStringLiteral("cupsdisable"), {QStringLiteral("-r"), reason, name});
}

bool CupsFixture::startQueue(const QString &name)
{
    return run(QStringLiteral("cupsenable"), {name});
}

bool CupsFixture::rejectJobs(const QString &name)
{
    return run(QStringLiteral("cupsreject"), {name});
}

bool CupsFixture::acceptJobs(const QString &name)
{
    return run(QStringLiteral("cupsaccept"), {name});
}

bool CupsFixture::deleteQueue(const QString &name)
{
    return run(QStringLiteral("lpadmin"), {QStringLiteral("-x"), name});
}

bool CupsFixture::addPaperQueue(const QString &name, const QString &description)
{
    return addQueueWithDevice(name, QStringLiteral("paper:") + outputPath(name), description, {});
}

bool CupsFixture::setPaperOut(const QString &name, bool out)
{
    QFile flag(outputPath(name) + QStringLiteral(".paper-out"));
    const bool done = out ? (flag.exists() || flag.open(QIODevice::WriteOnly)) : (!flag.exists() || flag.remove());
    if (!done)
        _error = QStringLiteral("Cannot change %1: %2").arg(flag.fileName(), flag.errorString());
    return done;
}

bool CupsFixture::printDocument(const QString &name, const QByteArray &pdf)
{
    const QString path = _dir.filePath(QStringLiteral("document-%1.pdf").arg(name));
    if (!writeFile(path, pdf, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther)) {
        _error = QStringLiteral("Cannot write %1").arg(path);
        return false;
    }
    return run(QStringLiteral("lp"), {QStringLiteral("-d"), name, path});
}

bool CupsFixture::isStopped(const QString &name)
{
    http_t *http =
        httpConnect2("localhost", _port, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED, 1, 30000, nullptr);
    if (!http)
        return false;
    cups_dest_t *dest = cupsGetNamedDest(http, name.toUtf8().constData(), nullptr);
    const bool stopped = dest && QByteArray(cupsGetOption("printer-state", dest->num_options, dest->options)).toInt() ==
                                     IPP_PSTATE_STOPPED;
    cupsFreeDests(dest ? 1 : 0, dest);
    httpClose(http);
    return stopped;
}

QString CupsFixture::outputPath(const QString &name) const
{
    return _dir.filePath(QStringLiteral("out/") + name);
}

QByteArray CupsFixture::printedBytes(const QString &name) const
{
    QFile file(outputPath(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

namespace {

// Visits the queue's jobs oldest first; false when the server could not be asked.
template <typename Visit> bool forEachJob(quint16 port, const QString &name, int which, Visit visit)
{
    http_t *http = httpConnect2("localhost", port, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED, 1, 30000, nullptr);
    if (!http)
        return false;
    cups_job_t *jobs = nullptr;
    const int count = cupsGetJobs2(http, &jobs, name.toUtf8().constData(), 0, which);
    std::sort(jobs, jobs + std::max(count, 0), [](const cups_job_t &a, const cups_job_t &b) { return a.id < b.id; });
    for (int i = 0; i < count; ++i)
        visit(jobs[i]);
    cupsFreeJobs(count, jobs);
    httpClose(http);
    return count >= 0;
}

} // namespace

QStringList CupsFixture::jobTitles(const QString &name)
{
    QStringList titles;
    forEachJob(_port, name, CUPS_WHICHJOBS_ALL,
               [&titles](const cups_job_t &job) { titles << QString::fromUtf8(job.title); });
    return titles;
}

QStringList CupsFixture::activeJobTitles(const QString &name)
{
    QStringList titles;
    forEachJob(_port, name, CUPS_WHICHJOBS_ACTIVE,
               [&titles](const cups_job_t &job) { titles << QString::fromUtf8(job.title); });
    return titles;
}

QList<CupsFixture::Job> CupsFixture::jobs(const QString &name)
{
    QList<Job> jobs;
    forEachJob(_port, name, CUPS_WHICHJOBS_ALL, [&jobs](const cups_job_t &job) {
        jobs << Job{job.id, QString::fromUtf8(job.title), int(job.state)};
    });
    return jobs;
}

QString CupsFixture::jobAttribute(int id, const QString &attribute)
{
    http_t *http =
        httpConnect2("localhost", _port, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED, 1, 30000, nullptr);
    if (!http)
        return {};
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/jobs/%d", id);
    ipp_t *request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    const QByteArray name = attribute.toUtf8();
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, name.constData());
    ipp_t *response = cupsDoRequest(http, request, "/");
    QString value;
    if (ipp_attribute_t *found = response ? ippFindAttribute(response, name.constData(), IPP_TAG_ZERO) : nullptr)
        value = QString::fromUtf8(ippGetString(found, 0, nullptr));
    ippDelete(response);
    httpClose(http);
    return value;
}

QStringList CupsFixture::printedTitles(const QString &name, QStringList &stray)
{
    QStringList printed;
    for (const Job &job : jobs(name)) {
        if (job.state == IPP_JSTATE_COMPLETED)
            printed << job.title;
        else if (job.state != IPP_JSTATE_CANCELED)
            stray << QStringLiteral("%1: %2").arg(job.title).arg(job.state);
    }
    return printed;
}

int CupsFixture::createJobWithoutDocument(const QString &name, const QString &title)
{
    http_t *http =
        httpConnect2("localhost", _port, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED, 1, 30000, nullptr);
    if (!http) {
        _error = QStringLiteral("Cannot connect to cupsd");
        return 0;
    }
    int id = 0;
    cups_dest_t *dest = cupsGetNamedDest(http, name.toUtf8().constData(), nullptr);
    cups_dinfo_t *info = dest ? cupsCopyDestInfo(http, dest) : nullptr;
    if (info &&
        cupsCreateDestJob(http, dest, info, &id, title.toUtf8().constData(), 0, nullptr) > IPP_STATUS_OK_CONFLICTING)
        id = 0;
    if (id == 0)
        _error = QStringLiteral("Create-Job on %1 failed: %2").arg(name, QString::fromUtf8(cupsLastErrorString()));
    cupsFreeDestInfo(info);
    cupsFreeDests(dest ? 1 : 0, dest);
    httpClose(http);
    return id;
}

bool CupsFixture::cancelJob(int id)
{
    return run(QStringLiteral("cancel"), {QString::number(id)});
}

bool CupsFixture::waitForJobs(const QString &name, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    do {
        int active = 0;
        if (forEachJob(_port, name, CUPS_WHICHJOBS_ACTIVE, [&active](const cups_job_t &) { ++active; }) && active == 0)
            return true;
        QThread::msleep(50);
    } while (!deadline.hasExpired());
    _error = QStringLiteral("Jobs of %1 did not finish in time").arg(name);
    return false;
}
