// zelmora-screenshots OUTPUT_DIR [WIDTHxHEIGHT]
//
// Renders the login screen (plain and with its error banner), the dashboard (stopped, running, and after a printed
// job), the shop's QR poster (its preview and its page, for a Latin and a Devanagari shop name), the settings (as
// opened, at its bottom, with "Zerox" chosen, and after a failed push) and the history (a day's rows and the "Print
// again" dialog) at 1000 x 700, or the size given, to PNG files in OUTPUT_DIR. QT_SCALE_FACTOR shows them at a
// screen scale. It
// runs against an in-process stand-in of the service and a printer that accepts everything, and touches neither the
// user's preferences, the keyring nor the autostart entries.

#include "local_service.h"
#include "platform/login_item.h"
#include "platform/preferences.h"
#include "platform/printer_backend.h"
#include "platform/secret_store.h"
#include "platform/url_opener.h"
#include "services/api_service.h"
#include "services/job_manager.h"
#include "services/job_store.h"
#include "services/print_service.h"
#include "services/sign_in_store.h"
#include "ui/app_context.h"
#include "ui/history_screen.h"
#include "ui/kit/screen_stack.h"
#include "ui/kit/theme.h"
#include "ui/qr_preview_screen.h"
#include "ui/screens.h"
#include "ui/settings_screen.h"
#include "ui/shop_qr_generator.h"

#include <QAbstractButton>
#include <QApplication>
#include <QBuffer>
#include <QDeadlineTimer>
#include <QDialog>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QTableView>
#include <QTemporaryDir>
#include <QTextStream>
#include <QVariantAnimation>

#include <QCoro/QCoroTask>

#include <poppler-qt6.h>

#include <functional>
#include <map>

using namespace zelmora;

namespace {

// Takes the place of a real printer: it lists one default printer and reports success for each
// job, so the job pictures need no device.
class AcceptingPrinter : public PrinterBackend
{
public:
    QCoro::Task<PrinterList> listPrinters(std::shared_ptr<PrinterCall>) override
    {
        PrinterRecord printer;
        printer.id = printer.displayName = QStringLiteral("screenshots");
        printer.isDefault = true;
        co_return PrinterList{{printer}, {}};
    }
    QCoro::Task<PrintOutcome> print(PrinterRecord, QString, DocumentSource document, PageFormat format, PrintSettings,
                                    std::shared_ptr<PrinterCall>) override
    {
        // The document is still produced for the format asked for, so the caller's rendering runs
        // as it would for a real device; only the result is dropped.
        document(format);
        co_return PrintOutcome{true, {}};
    }
};

// Holds the secrets in a map that goes away with the object. None of the three coroutines awaits
// anything, so each finishes within the call that starts it.
class MemorySecretStore : public SecretStore
{
public:
    QCoro::Task<SecretRead> read(QString key) override
    {
        const auto found = _values.find(key);
        // A key never written, or since removed, reads as nullopt, which stays distinct from a key
        // stored with an empty string.
        co_return SecretRead{found == _values.end() ? std::nullopt : std::optional<QString>(found->second), {}};
    }
    QCoro::Task<QString> write(QString key, QString value) override
    {
        _values[key] = value;
        co_return QString();
    }
    QCoro::Task<QString> remove(QString key) override
    {
        _values.erase(key);
        co_return QString();
    }

private:
    std::map<QString, QString> _values;
};

// Refuses each URL, so a click on a link during the run opens nothing on the desktop.
class NoBrowser : public UrlOpener
{
public:
    bool open(const QUrl &) override { return false; }
};

// Keeps the start-at-log-in choice in memory: the tool never touches the user's autostart entries.
class MemoryLoginItem : public LoginItem
{
public:
    bool isEnabled() const override { return _enabled; }
    bool setEnabled(bool enabled) override
    {
        _enabled = enabled;
        return true;
    }

private:
    bool _enabled = true;
};

// Keeps the event loop turning instead of sleeping, because animations, timers, network replies
// and the in-process service all run on it; a plain sleep would leave the screen as it was.
void waitFor(int ms)
{
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Turns the event loop until the condition holds or the timeout passes. The condition is called
// again and again, so it must have no side effects; if it holds at the start, no events are
// processed.
bool waitUntil(const std::function<bool()> &done, int timeoutMs = 20000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // Asked once more after the loop, so a condition that came true in the last pass counts even
    // if the deadline ran out meanwhile.
    return done();
}

// Holds the repeating background and pulse at fixed points, so pictures of one build compare.
void holdLoginAnimations(QWidget *screen)
{
    for (const auto &[name, time] : {std::pair{"bgController", 5000}, std::pair{"pulseController", 1800}}) {
        if (auto *driver = screen->findChild<QVariantAnimation *>(QString::fromLatin1(name))) {
            // Paused before its time is set: a running animation would move on from the fixed
            // point at its next tick. A name that isn't found is skipped.
            driver->pause();
            driver->setCurrentTime(time);
        }
    }
}

// Draws the widget and its children into a picture. A failure is reported on stderr and returned,
// and the caller carries on with the next picture.
bool save(QWidget *window, const QDir &folder, const QString &name)
{
    const QString path = folder.filePath(name);
    if (!window->grab().save(path, "PNG")) {
        QTextStream(stderr) << "Could not write " << path << '\n';
        return false;
    }
    QTextStream(stdout) << path << '\n';
    return true;
}

// Encodes a real JPEG of one flat colour, so the queued job carries a file that can be decoded.
QByteArray sampleJpeg()
{
    QImage image(600, 400, QImage::Format_RGB32);
    image.fill(QColor(40, 120, 200));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    return bytes;
}

// The poster's one page at 150 dots an inch, as a printer would put it on paper.
bool savePoster(const QDir &folder, const QString &name, const QString &shopId, const QString &shopName,
                const QString &baseUrl)
{
    const std::unique_ptr<Poppler::Document> document =
        Poppler::Document::loadFromData(ui::ShopQrGenerator::generateQrPdf(shopId, shopName, baseUrl));
    if (!document || document->numPages() != 1) {
        QTextStream(stderr) << "The poster for " << name << " is not one page\n";
        return false;
    }
    // Poppler draws without smoothing unless asked, so both hints have to be set before the page
    // is rendered or its edges and letters come out jagged.
    document->setRenderHint(Poppler::Document::Antialiasing);
    document->setRenderHint(Poppler::Document::TextAntialiasing);
    const QString path = folder.filePath(name);
    // PDF lengths are in points of 1/72 inch, so at 150 dots an inch a stretch of 72 points
    // becomes 150 pixels.
    if (!document->page(0)->renderToImage(150, 150).save(path, "PNG")) {
        QTextStream(stderr) << "Could not write " << path << '\n';
        return false;
    }
    QTextStream(stdout) << path << '\n';
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    // Has to come before QApplication, which picks its platform plugin while being constructed.
    // Offscreen lets the tool run without a display; a value already set by the caller is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QSize windowSize(1000, 700);
    if (argc == 3) {
        const QStringList size = QString::fromLocal8Bit(argv[2]).split(u'x');
        // "1280x800" gives two parts and a size of 1280 by 800. "1280" gives one part and an
        // invalid size, and "ax800" a width of 0; both count as empty below and end in the usage
        // text.
        windowSize = size.size() == 2 ? QSize(size[0].toInt(), size[1].toInt()) : QSize();
    }
    // The count is tested as well as the size, since with no arguments the size is still the valid
    // default. This must pass before argv[1] is read.
    if ((argc != 2 && argc != 3) || windowSize.isEmpty()) {
        QTextStream(stderr) << "usage: zelmora-screenshots OUTPUT_DIR [WIDTHxHEIGHT]\n";
        return 2;
    }
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    if (!QDir().mkpath(folder.path())) {
        QTextStream(stderr) << "Could not create " << folder.path() << '\n';
        return 1;
    }
    ui::theme::applyDarkLook(application);

    QTemporaryDir settingsDir;
    // Set before Preferences is built, as a QSettings object that already exists keeps its old
    // path. The temporary folder is declared first, so it is removed only after the objects below
    // it are gone.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
    Preferences preferences;
    MemorySecretStore secrets;
    SignInStore signIn(preferences, secrets);

    local::LocalService service;
    if (!service.listen()) {
        QTextStream(stderr) << "The stand-in service could not listen: " << service.errorString() << '\n';
        return 1;
    }
    service.addShop({QStringLiteral("owner@corner-prints.test"), QStringLiteral("pw"), QStringLiteral("shop-7"),
                     QStringLiteral("Corner Prints"), QStringLiteral("key-7")});
    QNetworkAccessManager network;
    ApiService api(network, std::nullopt, std::nullopt, std::nullopt, service.baseUrl());
    PrintService print(std::make_unique<AcceptingPrinter>());
    JobManager jobs(api, print, std::chrono::milliseconds(200));
    NoBrowser opener;
    MemoryLoginItem loginItem;
    ui::AppContext context{jobs, signIn, opener, loginItem};

    // Declared after the services and the context, so on return the stack is destroyed first,
    // while what its screens were built with still exists.
    ui::ScreenStack stack;
    stack.setWindowTitle(QStringLiteral("Zelmora Agent"));
    stack.resize(windowSize);
    QWidget *login = ui::makeLoginScreen(context);
    stack.push(login);
    stack.show();
    // Collects the results with &=, which, unlike &&, still evaluates the right side after a
    // failure: one bad picture doesn't stop the others, but the exit code shows it.
    bool ok = true;

    waitFor(1200); // past the card's entrance
    holdLoginAnimations(login);
    ok &= save(&stack, folder, QStringLiteral("login.png"));

    login->findChild<QLineEdit *>(QStringLiteral("emailField"))->setText(QStringLiteral("owner@corner-prints.test"));
    login->findChild<QLineEdit *>(QStringLiteral("passwordField"))->setText(QStringLiteral("wrong password"));
    login->findChild<QAbstractButton *>(QStringLiteral("signInButton"))->click();
    // The answer to the login comes over the network from the service in this same process, so
    // this wait has to serve both ends of the exchange.
    ok &= waitUntil([login] { return login->findChild<QWidget *>(QStringLiteral("errorBanner"))->isVisible(); });
    waitFor(300);
    ok &= save(&stack, folder, QStringLiteral("login_error.png"));

    // The shop is set on the API directly, not through the login form. The id and key must match
    // those given to addShop above, and are set before the dashboard is made.
    api.setShopId(QStringLiteral("shop-7"));
    api.setShopName(QStringLiteral("Corner Prints"));
    api.setApiKey(QStringLiteral("key-7"));
    stack.pushAndRemoveAll(ui::makeDashboard(context));
    waitFor(800); // past the transition
    ok &= save(&stack, folder, QStringLiteral("dashboard_stopped.png"));

    jobs.start();
    waitFor(300);
    ok &= save(&stack, folder, QStringLiteral("dashboard_running.png"));

    local::QueuedJob job;
    job.jobId = 42;
    job.fileName = QStringLiteral("photo.jpg");
    job.fileBytes = sampleJpeg();
    job.copies = 2;
    // Queued only after the running picture is taken, so that one shows the dashboard before any
    // job, and for the same shop id that the API was given.
    service.queueJob(QStringLiteral("shop-7"), job);
    ok &= waitUntil([&jobs] { return jobs.totalJobsToday() == 1; });
    waitFor(300);
    ok &= save(&stack, folder, QStringLiteral("dashboard_last_job.png"));

    // The shop's QR poster: its preview over the dashboard, then the page itself for a Latin and a Devanagari name.
    ui::ShopQrGenerator::showPreviewAction(stack, QStringLiteral("shop-7"), QStringLiteral("Corner Prints"), context);
    ok &= waitUntil([&stack] {
        // The cast gives null while another screen is on top, so this waits both for the preview
        // to be reached and for its image to be there.
        const auto *preview = qobject_cast<ui::QrPreviewScreen *>(stack.top());
        return preview && !preview->previewImage().isNull();
    });
    waitFor(500); // past the transition
    ok &= save(&stack, folder, QStringLiteral("qr_poster_preview.png"));
    // Goes back to the dashboard, because the settings button is looked up on whichever screen is
    // on top.
    stack.back();
    waitFor(500);
    ok &= savePoster(folder, QStringLiteral("qr_poster.png"), QStringLiteral("shop-7"), QStringLiteral("Corner Prints"),
                     api.baseUrl());
    // This id holds a space and an ampersand, characters that must be escaped to stand in a URL
    // query.
    ok &= savePoster(folder, QStringLiteral("qr_poster_devanagari.png"), QStringLiteral("shop 8&b"),
                     QStringLiteral("शर्मा फोटो स्टूडियो"), api.baseUrl());

    // The settings over the dashboard: as opened, with "Zerox" chosen, and after a push the server failed.
    stack.top()->findChild<QAbstractButton *>(QStringLiteral("settingsButton"))->click();
    ok &= waitUntil([&stack] {
        const auto *settings = qobject_cast<ui::SettingsScreen *>(stack.top());
        return settings && !settings->isLoading();
    });
    waitFor(600); // past the transition
    ok &= save(&stack, folder, QStringLiteral("settings.png"));
    QScrollBar *scroll = stack.top()->findChild<QScrollArea *>()->verticalScrollBar();
    scroll->setValue(scroll->maximum());
    waitFor(100);
    ok &= save(&stack, folder, QStringLiteral("settings_bottom.png"));
    scroll->setValue(0);
    stack.top()->findChild<QAbstractButton *>(QStringLiteral("modeZerox"))->click();
    waitFor(300);
    ok &= save(&stack, folder, QStringLiteral("settings_zerox.png"));
    // Scripted only now, after the settings have loaded and been pictured, so the 500 answers the
    // push started by the next click. The notice that follows marks the failure as shown.
    service.script("/api/update-pricing.php", local::ScriptedResponse{500, "{}"});
    stack.top()->findChild<QAbstractButton *>(QStringLiteral("saveRatesButton"))->click();
    ok &= waitUntil([&stack] { return !stack.noticeText().isEmpty(); });
    waitFor(500); // the notice fully in
    ok &= save(&stack, folder, QStringLiteral("settings_push_failed.png"));

    // A day's history: hours of one and two digits, both kinds, a reprint and a failure.
    stack.back();
    waitFor(500);
    const QDate today = QDate::currentDate();
    // Takes a time on the local clock and returns it in UTC. At UTC+05:30, at(8, 59) becomes 03:29
    // UTC.
    const auto at = [&today](int hour, int minute) {
        return QDateTime(today, QTime(hour, minute), Qt::LocalTime).toUTC();
    };
    const auto stored = [&](qint64 jobId, const QDateTime &received, const QString &kind, int pages,
                            const QString &color, JobRecord::Outcome outcome, const QString &reason) {
        JobRecord record;
        record.shopId = QStringLiteral("shop-7");
        record.jobId = jobId;
        record.received = received;
        record.fileKind = kind;
        record.filePages = pages;
        record.sheetsPerCopy = pages;
        record.copies = 2;
        record.color = color;
        record.layout = QStringLiteral("1");
        record.outcome = outcome;
        record.reason = reason;
        // Only a printed record has a price, the same for each; failed and queued ones stay at 0.
        // The month's rows further down replace it with a computed price.
        record.pricePaise = outcome == JobRecord::Outcome::Printed ? 113600 : 0;
        return record;
    };
    JobRecord reprinted =
        stored(1044, at(12, 9), QStringLiteral("JPEG"), 1, QStringLiteral("color"), JobRecord::Outcome::Printed, {});
    for (const JobRecord &record :
         {stored(1041, at(8, 59), QStringLiteral("PDF"), 12, QStringLiteral("bw"), JobRecord::Outcome::Printed, {}),
          stored(1042, at(10, 5), QStringLiteral("PDF"), 3, QStringLiteral("color"), JobRecord::Outcome::Failed,
                 QStringLiteral("Out of paper")),
          stored(1043, at(11, 30), QStringLiteral("PNG"), 1, QStringLiteral("bw"), JobRecord::Outcome::Queued, {}),
          reprinted}) {
        JobStore::Step step;
        step.arrival = record;
        // QCoro::waitFor, unlike the waitFor above, runs the event loop until the task is done and
        // returns its result, so each record is committed before the next and before the history
        // opens.
        ok &= QCoro::waitFor(jobs.jobStore().commit(step)).ok();
    }
    ok &= QCoro::waitFor(
              jobs.jobStore().recordReprint(QStringLiteral("shop-7"), 1044,
                                            JobRecord::Reprint{1, at(12, 40), 1, JobRecord::Outcome::Printed, {}}))
              .ok();
    // Lets the notice of the failed push go, so it isn't in the history picture. The result is not
    // added to ok: a notice that lingers doesn't fail the run.
    waitUntil([&stack] { return stack.noticeText().isEmpty(); });
    stack.top()->findChild<QAbstractButton *>(QStringLiteral("historyButton"))->click();
    auto *history = qobject_cast<ui::HistoryScreen *>(stack.top());
    ok &= history && waitUntil([history] { return history->shownDay().isValid(); });
    waitFor(600); // past the transition
    ok &= save(&stack, folder, QStringLiteral("history.png"));
    if (history) {
        auto *table = history->findChild<QTableView *>(QStringLiteral("historyTable"));
        // Opens the dialog for the first row that allows it, then stops. If no row does, no dialog
        // is found below and the run counts as failed.
        for (int row = 0; row < history->model().rowCount(); ++row) {
            if (!history->model().canPrintAgain(row))
                continue;
            const QRect cell = table->visualRect(history->model().index(row, ui::HistoryModel::ActionColumn));
            emit table->clicked(table->indexAt(cell.center()));
            break;
        }
        auto *dialog = history->findChild<QDialog *>(QStringLiteral("printAgainDialog"));
        ok &= dialog && waitUntil([dialog] { return dialog->isVisible(); });
        if (dialog) {
            waitFor(200);
            ok &= save(dialog, folder, QStringLiteral("history_print_again.png"));
            // Closed without accepting, so the dialog is out of the way before the month view is
            // shown.
            dialog->reject();
        }
        // The month at a glance: a shop's month so far, slow days and busy ones, a few days of colour work.
        const QDate first(today.year(), today.month(), 1);
        qint64 jobId = 3000;
        // Stops before today, whose rows were stored above. On the first of a month nothing is
        // added, and the month shows today's rows alone.
        for (QDate day = first; day < today; day = day.addDays(1)) {
            // Between 2 and 12 jobs, fixed by the date so that runs agree: day 3 gives 2 + 21 % 11
            // = 12, and day 11 gives 2 + 77 % 11 = 2.
            const int busy = 2 + (day.day() * 7) % 11;
            for (int n = 0; n < busy; ++n) {
                JobRecord record =
                    stored(++jobId, QDateTime(day, QTime(9 + n % 10, 5), Qt::LocalTime).toUTC(), QStringLiteral("PDF"),
                           1 + n % 5, (day.day() + n) % 4 == 0 ? QStringLiteral("color") : QStringLiteral("bw"),
                           n == 3 && day.day() % 6 == 0 ? JobRecord::Outcome::Failed : JobRecord::Outcome::Printed, {});
                if (record.outcome == JobRecord::Outcome::Printed)
                    record.pricePaise = jobPricePaise(record.sheetsPerCopy, record.copies, record.isColor(), 2.0, 5.0);
                JobStore::Step step;
                step.arrival = record;
                ok &= QCoro::waitFor(jobs.jobStore().commit(step)).ok();
            }
        }
        // Asked for after all the commits, so the month is read with its rows in place.
        history->showMonthView(today);
        ok &= waitUntil([history, &first] { return history->shownMonth() == first; });
        waitFor(200);
        ok &= save(&stack, folder, QStringLiteral("history_month.png"));
    }

    jobs.stop();
    // Polling is given time to end before the objects it uses are destroyed on return; a timeout
    // here doesn't change the exit code.
    waitUntil([&jobs] { return !jobs.isPolling(); });
    return ok ? 0 : 1;
}
