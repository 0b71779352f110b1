#pragma once

#include "platform/printer_backend.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QImage>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QToolButton;

namespace zelmora::ui {

class PosterView;

// The printer the operator chose in the print dialog, and the paper the dialog set for it.
struct PrinterChoice
{
    QString printerName;
    PageFormat paper;
};

// What the preview asks of the desktop. Tests hand in their own, so no modal dialog ever waits for a click.
struct QrPreviewDesktop
{
    // The operating system's print dialog; nothing when the operator cancels.
    std::function<std::optional<PrinterChoice>(QWidget *parent)> choosePrinter;
    // The backend the chosen printer is addressed through.
    std::function<std::unique_ptr<PrinterBackend>()> printerBackend;
    // A save-file dialog offering `suggestedName`; the empty text when the operator cancels.
    std::function<QString(QWidget *parent, const QString &suggestedName)> chooseSaveFile;

    // QPrintDialog, the platform printer backend and QFileDialog.
    static QrPreviewDesktop platform();
};

// The poster's PDF bytes, or why they could not be made.
struct PosterDocument
{
    QByteArray pdf;
    QString error; // set when building failed; `pdf` is then empty
};

// The shop's QR poster in a preview, with a print and a share action. It keeps nothing but the shop's id, name and
// the base URL: the poster is built anew for the preview, each print and each share.
class QrPreviewScreen : public QWidget
{
    Q_OBJECT

public:
    QrPreviewScreen(const QString &shopId, const QString &shopName, const QString &baseUrl,
                    QrPreviewDesktop desktop = QrPreviewDesktop::platform(), QWidget *parent = nullptr);
    ~QrPreviewScreen() override;

    const QString &shopId() const { return _shopId; }
    const QString &shopName() const { return _shopName; }

    // The producer: the poster's PDF bytes, one A4 page whatever paper a dialog chose, built on a worker.
    QCoro::Task<PosterDocument> producePoster() const;

    // The rendered page on show; null while it renders or when it could not be rendered.
    QImage previewImage() const;
    // What the preview shows in place of the page: the waiting line, or why there is no page; empty with a page.
    QString previewMessage() const;

    // The print dialog, then the poster on the chosen printer under the poster's file name.
    QCoro::Task<void> print();
    // The save dialog, then the poster's bytes in the chosen file.
    QCoro::Task<void> share();

signals:
    // The preview has its page, or its error in place of the page.
    void previewSettled();

private:
    QCoro::Task<void> _renderPreview();
    // A red notice on the window's stack.
    void _notify(const QString &error);

    QString _shopId;
    QString _shopName;
    QString _baseUrl;
    QrPreviewDesktop _desktop;
    PosterView *_view = nullptr;
    QToolButton *_printButton = nullptr;
    QToolButton *_shareButton = nullptr;
    bool _busy = false;
};

} // namespace zelmora::ui
