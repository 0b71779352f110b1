#pragma once

#include "platform/printer_backend.h"
#include "ui/app_context.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QWidget>

#include <vector>

class QAbstractButton;
class QComboBox;
class QLabel;
class QLineEdit;
class QScrollArea;
class QStackedLayout;

namespace zelmora {
class JobManager;
}

namespace zelmora::ui {

// Where the operator sets the shop's operation mode, rates and UPI id, opens the system's print dialog and chooses
// whether the agent starts at log-in. The page is built once and updated in place on every job-manager announcement,
// so what was typed, the focus and the place scrolled to stay as they are. Rates and UPI id reach the job manager
// only after the server accepted them.
class SettingsScreen : public QWidget
{
    Q_OBJECT

public:
    explicit SettingsScreen(AppContext &context, QWidget *parent = nullptr);
    ~SettingsScreen() override;

    bool isLoading() const { return _isLoading; }
    const QString &printMode() const { return _printMode; }

    // The first entry of both printer lists: jobs of that kind go to whatever printer the system has as its default.
    static const QString kSystemDefaultPrinter;
    static const QString kMovingDefaultHint;

    // A rate field's text as a number: optional sign, digits on either side of an optional point, optional exponent,
    // or "Infinity"/"NaN" with optional sign; white space at the ends ignored. Anything else gives `fallback`.
    static double readRate(const QString &text, double fallback);
    // A rate as the fields show it when the screen opens: two decimals, and non-finite values as readRate reads them.
    static QString formatRate(double rate);

private:
    QCoro::Task<void> _loadSettings();
    QCoro::Task<void> _savePrintMode(QString mode, JobManager &jobManager);
    QCoro::Task<void> _updatePriceOnServer(JobManager &jobManager);
    void _setStartAtLogin(bool enabled);
    QCoro::Task<void> _listPrinters();
    // Fills both printer lists from the printers last listed, each showing the printer chosen now.
    void _fillPrinterBoxes();
    void _choosePrinters();
    QWidget *_buildPrinterChoice(const QString &label, QComboBox *box);
    // The page is made once; each change shows in place on it.
    void _buildPage();
    void _update();
    QWidget *_buildLoadedView();
    QWidget *_buildSectionHeader(const QString &title, const QString &iconName);
    QWidget *_buildCard(QLayout *content);
    QWidget *_buildModeOption(const QString &title, const QString &subtitle, const QString &iconName,
                              JobManager &jobManager);
    QWidget *_buildPriceInput(const QString &label, QLineEdit *controller, const QString &hint);
    QWidget *_buildPushButton(const QString &objectName, const QString &text, const QString &iconName);
    QWidget *_buildStartAtLoginRow();
    bool _isShown() const;

    AppContext &_context;
    QString _printMode = QStringLiteral("Photo");
    bool _isLoading = true;
    QLineEdit *_bwRateController = nullptr;
    QLineEdit *_colorRateController = nullptr;
    QLineEdit *_upiController = nullptr;
    // Made once, like the text holders, with the page.
    QComboBox *_grayPrinterBox = nullptr;
    QComboBox *_colorPrinterBox = nullptr;
    std::vector<PrinterRecord> _printers;
    bool _printersListed = false;
    QString _listingError; // why the printers could not be listed, when they could not

    QStackedLayout *_views = nullptr;
    QWidget *_loadingView = nullptr;
    QScrollArea *_scroll = nullptr;
    // What changes on the page: the chosen mode's mark, why the printers could not be listed, the moving default's
    // hint and the start-at-log-in switch.
    struct ModeOption
    {
        QString mode;
        QString iconName;
        QLabel *icon = nullptr;
        QLabel *title = nullptr;
        QLabel *mark = nullptr;
    };
    QList<ModeOption> _modeOptions;
    QLabel *_listingErrorLabel = nullptr;
    QLabel *_movingDefaultHint = nullptr;
    QAbstractButton *_startAtLogin = nullptr;
};

} // namespace zelmora::ui
