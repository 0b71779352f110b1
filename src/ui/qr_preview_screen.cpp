/*
 * Shows a shop's QR poster as a picture and lets the operator print it or save it as a PDF. The
 * constructor starts a preview build on a worker thread, and its result lands in the view as
 * either a page or an error line. Printing and sharing do not reuse that picture: each builds the
 * PDF again on a worker. The coroutines can outlive the screen, so after a wait they check a
 * QPointer before they touch any member or widget.
 */
#include "ui/qr_preview_screen.h"

#include "ui/kit/app_bar.h"
#include "ui/kit/screen_stack.h"
#include "ui/kit/theme.h"
#include "ui/shop_qr_generator.h"

#include <QCoro/QCoroFuture>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPrintDialog>
#include <QPrinter>
#include <QSaveFile>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <poppler-qt6.h>

namespace zelmora::ui {

namespace {

// Sharp enough for a large window on a high-density screen; a page renders in a fraction of a second.
constexpr double kPreviewDpi = 150;
const QColor kPreviewBackground{0x42, 0x42, 0x42};

// A null image stands for every failure here: data that does not parse, a document locked by a
// password, one without pages, or a page that does not render. The caller turns it into an error
// text.
QImage renderFirstPage(const QByteArray &pdf)
{
    const std::unique_ptr<Poppler::Document> document = Poppler::Document::loadFromData(pdf);
    if (!document || document->isLocked() || document->numPages() < 1)
        return {};
    document->setRenderHint(Poppler::Document::Antialiasing);
    document->setRenderHint(Poppler::Document::TextAntialiasing);
    const std::unique_ptr<Poppler::Page> page = document->page(0);
    // Page sizes are in points, 72 to the inch, so an A4 page of 595 by 842 points becomes about
    // 1240 by 1754 pixels at 150 dpi.
    return page ? page->renderToImage(kPreviewDpi, kPreviewDpi) : QImage();
}

// Runs on a worker: laying the poster out and drawing its PDF take long enough to stall the window. Whatever the
// building throws (the QR encoder refuses data past a version-40 code, for one) comes back as the error, since an
// exception would be lost on the way.
PosterDocument buildPoster(const QString &shopId, const QString &shopName, const QString &baseUrl)
{
    try {
        return {ShopQrGenerator::generateQrPdf(shopId, shopName, baseUrl), {}};
    } catch (const std::exception &error) {
        return {{}, QString::fromUtf8(error.what())};
    } catch (...) {
        // Something thrown that is not a std::exception carries no text to show. The fixed words
        // keep the error from being empty, which callers would read as success.
        return {{}, QStringLiteral("unknown error")};
    }
}

// Either the page or the error is filled in, and an empty error is what marks the page as usable.
struct PreviewPage
{
    QImage page;
    QString error;
};

// Runs on a worker: the poster and the picture of its page.
PreviewPage buildPreview(const QString &shopId, const QString &shopName, const QString &baseUrl)
{
    const PosterDocument poster = buildPoster(shopId, shopName, baseUrl);
    if (!poster.error.isEmpty())
        return {{}, poster.error};
    QImage page = renderFirstPage(poster.pdf);
    if (page.isNull())
        return {{}, QStringLiteral("its page could not be rendered")};
    return {std::move(page), {}};
}

} // namespace

// The page on a dark ground, scaled to fit with a shadow; while it renders a line saying so, and the error in its
// place when it cannot be shown.
class PosterView : public QWidget
{
public:
    explicit PosterView(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("posterView"));
        setMinimumSize(200, 200);
    }

    void showLoading()
    {
        _page = QImage();
        _message = QStringLiteral("Preparing the poster…");
        update();
    }
    void showPage(const QImage &page)
    {
        _page = page;
        // The old scaled copy has to go: paintEvent compares only sizes, so a new page shown at
        // the same size would otherwise keep drawing the previous picture.
        _scaled = QImage();
        _message.clear();
        update();
    }
    void showError(const QString &message)
    {
        _page = QImage();
        _scaled = QImage();
        _message = message;
        update();
    }
    const QImage &page() const { return _page; }
    const QString &message() const { return _message; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), kPreviewBackground);
        // A null page is what selects the text, so the loading line and the error line share this
        // branch and differ only in _message.
        if (_page.isNull()) {
            painter.setPen(theme::kDimText);
            painter.setFont(theme::uiFont(15));
            painter.drawText(rect().adjusted(24, 24, -24, -24), Qt::AlignCenter | Qt::TextWordWrap, _message);
            return;
        }
        const QRectF area = QRectF(rect()).adjusted(24, 24, -24, -24);
        // The page keeps its proportions inside a 24 pixel border. In a 648 by 496 view the area
        // is 600 by 448, so a page of 1240 by 1754 is limited by its height and drawn about 317 by
        // 448, centred.
        const QSizeF size = QSizeF(_page.size()).scaled(area.size(), Qt::KeepAspectRatio);
        const QRectF target(area.center() - QPointF(size.width() / 2, size.height() / 2), size);
        painter.setRenderHint(QPainter::Antialiasing);
        // Four faint rectangles, each a pixel larger on every side, overlap into a shadow that
        // fades outwards, with one layer at the rim and four next to the page. They are shifted 2
        // pixels down and must be painted before the page, which covers their middle.
        for (int i = 1; i <= 4; ++i)
            painter.fillRect(target.translated(0, 2).adjusted(-i, -i, i, i), QColor(0, 0, 0, 18));
        // Scaled once for each size with an area filter: the painter's own filter leaves small text ragged.
        const QSize pixels = (target.size() * devicePixelRatioF()).toSize();
        // The size is in device pixels: a target of 317 by 448 on a screen with ratio 2 needs a
        // copy of about 633 by 896. Resizing the view or moving to a screen of another density
        // changes it and makes a new copy.
        if (_scaled.size() != pixels) {
            _scaled = _page.scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            // Without the ratio on the image, the painter would take its device pixels for logical
            // ones and draw it twice as large on a screen with ratio 2.
            _scaled.setDevicePixelRatio(devicePixelRatioF());
        }
        painter.drawImage(target.topLeft(), _scaled);
    }

private:
    QImage _page;
    // Cache of _page at the size last painted, filled by paintEvent.
    QImage _scaled;
    QString _message;
};

QrPreviewDesktop QrPreviewDesktop::platform()
{
    QrPreviewDesktop desktop;
    desktop.choosePrinter = [](QWidget *parent) -> std::optional<PrinterChoice> {
        QPrinter printer(QPrinter::HighResolution);
        QPrintDialog dialog(&printer, parent);
        dialog.setOption(QAbstractPrintDialog::PrintToFile, false);
        if (dialog.exec() != QDialog::Accepted || printer.printerName().isEmpty())
            return std::nullopt;
        // The full sheet in points, already turned for the chosen orientation: A4 gives 595 by 842
        // upright and 842 by 595 in landscape.
        const QRectF paper = printer.pageLayout().fullRectPoints();
        PageFormat format;
        format.width = paper.width();
        format.height = paper.height();
        format.margin = 0;
        return PrinterChoice{printer.printerName(), format};
    };
    desktop.printerBackend = [] { return makePlatformPrinterBackend(); };
    desktop.chooseSaveFile = [](QWidget *parent, const QString &suggestedName) {
        return QFileDialog::getSaveFileName(parent, QStringLiteral("Share Poster"), suggestedName,
                                            QStringLiteral("PDF documents (*.pdf)"));
    };
    return desktop;
}

QrPreviewScreen::QrPreviewScreen(const QString &shopId, const QString &shopName, const QString &baseUrl,
                                 QrPreviewDesktop desktop, QWidget *parent)
    : QWidget(parent), _shopId(shopId), _shopName(shopName), _baseUrl(baseUrl), _desktop(std::move(desktop))
{
    setObjectName(QStringLiteral("QrPreviewScreen"));
    theme::fillWithWindowColour(this);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *appBar = new QFrame(this);
    appBar->setObjectName(QStringLiteral("appBar"));
    appBar->setFixedHeight(56);
    appBar->setStyleSheet(QStringLiteral("#appBar { background: #1E1E1E; border: none; }"));
    auto *barRow = new QHBoxLayout(appBar);
    barRow->setContentsMargins(4, 0, 16, 0);
    barRow->setSpacing(8);
    QToolButton *back = roundIconButton(QStringLiteral("backButton"), QStringLiteral("arrow_back"),
                                        QStringLiteral("Back"), appBar, 48, Qt::white);
    connect(back, &QToolButton::clicked, this, [this] {
        if (ScreenStack *stack = ScreenStack::of(this))
            stack->back();
    });
    barRow->addWidget(back);
    auto *title = new QLabel(QStringLiteral("Shop QR Poster Preview"), appBar);
    title->setObjectName(QStringLiteral("title"));
    title->setFont(theme::uiFont(20, true));
    title->setStyleSheet(QStringLiteral("color: white; background: transparent;"));
    barRow->addWidget(title, 1);
    layout->addWidget(appBar);

    _view = new PosterView(this);
    layout->addWidget(_view, 1);

    auto *actions = new QFrame(this);
    actions->setObjectName(QStringLiteral("actionBar"));
    actions->setFixedHeight(56);
    actions->setStyleSheet(QStringLiteral("#actionBar { background: #1E1E1E; border: none; }"));
    auto *actionRow = new QHBoxLayout(actions);
    actionRow->setContentsMargins(16, 0, 16, 0);
    actionRow->setSpacing(16);
    actionRow->addStretch(1);
    _printButton = roundIconButton(QStringLiteral("printButton"), QStringLiteral("print"), QStringLiteral("Print"),
                                   actions, 48, Qt::white);
    _shareButton = roundIconButton(QStringLiteral("shareButton"), QStringLiteral("share"), QStringLiteral("Share"),
                                   actions, 48, Qt::white);
    // The platform offers printing only where a printer backend exists, and sharing only where files can be saved.
    _printButton->setVisible(bool(_desktop.choosePrinter) && bool(_desktop.printerBackend));
    _shareButton->setVisible(bool(_desktop.chooseSaveFile));
    connect(_printButton, &QToolButton::clicked, this, [this] { print(); });
    connect(_shareButton, &QToolButton::clicked, this, [this] { share(); });
    actionRow->addWidget(_printButton);
    actionRow->addWidget(_shareButton);
    actionRow->addStretch(1);
    layout->addWidget(actions);

    // Comes last because it runs at once up to its first wait and already needs _view to show the
    // loading line.
    _renderPreview();
}

QrPreviewScreen::~QrPreviewScreen() = default;

// The strings are copied into the worker's call, so the build reads nothing from the screen and
// can finish after the screen is gone.
QCoro::Task<PosterDocument> QrPreviewScreen::producePoster() const
{
    co_return co_await QtConcurrent::run(&buildPoster, _shopId, _shopName, _baseUrl);
}

// The page as rendered, not the copy scaled for the window. It is null while the preview loads and
// after a failure.
QImage QrPreviewScreen::previewImage() const
{
    return _view->page();
}

QString QrPreviewScreen::previewMessage() const
{
    return _view->message();
}

QCoro::Task<void> QrPreviewScreen::_renderPreview()
{
    _view->showLoading();
    QPointer<QrPreviewScreen> self(this);
    const PreviewPage preview = co_await QtConcurrent::run(&buildPreview, _shopId, _shopName, _baseUrl);
    if (!self)
        co_return;
    if (preview.error.isEmpty())
        _view->showPage(preview.page);
    else
        _view->showError(QStringLiteral("The poster could not be made: ") + preview.error);
    // Sent after a failure as well as a success, but not when the screen was destroyed during the
    // build.
    emit previewSettled();
}

// The functions in _desktop are called without a check. Hiding the button when one of them is
// empty is what keeps a click from getting here.
QCoro::Task<void> QrPreviewScreen::print()
{
    if (_busy)
        co_return;
    const std::optional<PrinterChoice> choice = _desktop.choosePrinter(this);
    if (!choice)
        co_return;
    // Set only once a printer is chosen, so a cancelled dialog returns with nothing to undo. From
    // here until the outcome is known, further calls return at once.
    _busy = true;
    _printButton->setEnabled(false);
    QPointer<QrPreviewScreen> self(this);
    const QString name = ShopQrGenerator::fileName(_shopId);
    // The backend lives in this frame, so a print outlasts the screen when the operator leaves meanwhile.
    const std::unique_ptr<PrinterBackend> backend = _desktop.printerBackend();
    const PosterDocument poster = co_await producePoster();
    // Starts out with the poster's own error, so a failed build skips the backend and still
    // reaches the notice below.
    PrintOutcome outcome{false, poster.error};
    if (poster.error.isEmpty()) {
        PrinterRecord printer;
        printer.id = printer.displayName = choice->printerName;
        // Whatever paper the dialog chose, the poster stays the one A4 page built for this print.
        const DocumentSource source = [pdf = poster.pdf](const PageFormat &) { return pdf; };
        PrintSettings settings;
        settings.color = true; // the poster's own colours, where the printer has them
        outcome =
            co_await backend->print(printer, name, source, choice->paper, settings, std::make_shared<PrinterCall>());
    }
    // Everything up to here works on locals of this frame; what follows needs the living screen.
    if (!self)
        co_return;
    _busy = false;
    _printButton->setEnabled(true);
    if (!outcome.error.isEmpty())
        _notify(QStringLiteral("Could not print the poster: ") + outcome.error);
}

QCoro::Task<void> QrPreviewScreen::share()
{
    // An empty path means the dialog was cancelled. The suggested name comes from the same
    // function as the print job's name.
    const QString path = _desktop.chooseSaveFile(this, ShopQrGenerator::fileName(_shopId));
    if (path.isEmpty())
        co_return;
    QPointer<QrPreviewScreen> self(this);
    const PosterDocument poster = co_await producePoster();
    QString error = poster.error;
    if (error.isEmpty()) {
        // The operator chose the file: it is written even when the screen was left meanwhile.
        QSaveFile file(path);
        // QSaveFile writes to a temporary file and puts it in place of the target only on commit,
        // so a failed or short write leaves an existing file at that path as it was.
        if (!file.open(QIODevice::WriteOnly) || file.write(poster.pdf) != poster.pdf.size() || !file.commit())
            error = file.errorString();
    }
    if (self && !error.isEmpty())
        _notify(QStringLiteral("Could not save the poster: ") + error);
}

// The notice belongs to the stack that holds this screen; without a stack the error is not shown.
void QrPreviewScreen::_notify(const QString &error)
{
    if (ScreenStack *stack = ScreenStack::of(this))
        stack->showNotice(error, theme::kRed);
}

} // namespace zelmora::ui
