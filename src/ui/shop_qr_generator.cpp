#include "ui/shop_qr_generator.h"

#include "services/api_service.h"
#include "services/job_manager.h"
#include "ui/kit/screen_stack.h"
#include "ui/qr_preview_screen.h"

#include <QBuffer>
#include <QPageSize>
#include <QPainter>
#include <QPainterPath>
#include <QPdfWriter>
#include <QTextLayout>
#include <QTextOption>
#include <QUrl>

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <qrcodegen.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace zelmora::ui {

namespace {

// Sizes are points. The writer runs at this resolution and the painter is scaled back to points, so fonts are
// measured at a large pixel size rather than rounded at 72 pixels an inch.
constexpr int kResolution = 1200;
// A4 to the hundredth of a point.
constexpr double kPageWidth = 595.2755905511812;
constexpr double kPageHeight = 841.8897637795276;
constexpr double kPageMargin = 32;
constexpr double kFrameBorder = 4;
constexpr double kFramePadding = 32;
constexpr double kFrameRadius = 24;
constexpr double kCodeSize = 300;
constexpr double kCardPadding = 16;
constexpr double kCardBorder = 2;
constexpr double kStepCircle = 32;
constexpr double kStepGap = 16;
constexpr double kStepTextWidth = 350;

const QColor kBlue800{0x15, 0x65, 0xC0};
const QColor kBlue700{0x19, 0x76, 0xD2};
const QColor kBlue900{0x0D, 0x47, 0xA1};
const QColor kGrey700{0x61, 0x61, 0x61};
const QColor kGrey600{0x75, 0x75, 0x75};
const QColor kGrey300{0xE0, 0xE0, 0xE0};
const QColor kGrey200{0xEE, 0xEE, 0xEE};
const QColor kInk{0x21, 0x21, 0x21};
const QColor kLinkFill{0xE3, 0xF2, 0xFD};
const QColor kLinkBorder{0x64, 0xB5, 0xF6};

enum class Style
{
    Regular,
    Bold,
    Italic,
};

// Helvetica first; the Noto faces only supply what it cannot draw.
QFont posterFont(double points, Style style)
{
    QFont font;
    font.setFamilies({QStringLiteral("Helvetica"), QStringLiteral("Nimbus Sans"), QStringLiteral("Noto Sans"),
                      QStringLiteral("Noto Sans Devanagari"), QStringLiteral("Noto Sans Tamil"),
                      QStringLiteral("Noto Sans Bengali"), QStringLiteral("Noto Sans Gujarati"),
                      QStringLiteral("Noto Sans Gurmukhi"), QStringLiteral("Noto Sans Telugu"),
                      QStringLiteral("Noto Sans Kannada"), QStringLiteral("Noto Sans Malayalam"),
                      QStringLiteral("Noto Sans Arabic")});
    // The painter works in points while the device has kResolution pixels an inch: this point size is one pixel
    // of the device per point of the poster.
    font.setPointSizeF(points * 72.0 / kResolution);
    font.setWeight(style == Style::Bold ? QFont::Bold : QFont::Normal);
    font.setItalic(style == Style::Italic);
    font.setHintingPreference(QFont::PreferNoHinting);
    font.setKerning(true);
    return font;
}

QTextOption textOption(Qt::Alignment alignment)
{
    QTextOption option(alignment);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    return option;
}

// Where each character (grapheme) of a one-line text starts, kerning included, and where the line ends.
struct LineLayout
{
    QList<int> starts; // string positions
    QList<double> x;
    double width = 0;
    double ascent = 0;
    double height = 0;
};

LineLayout layOutLine(const QString &text, const QFont &font, QPaintDevice *device)
{
    QTextLayout layout(text, font, device);
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    line.setLineWidth(1e6);
    layout.endLayout();
    LineLayout result;
    result.width = line.naturalTextWidth();
    result.ascent = line.ascent();
    result.height = line.height();
    for (int position = 0; position < text.size(); position = layout.nextCursorPosition(position)) {
        result.starts << position;
        result.x << line.cursorToX(position);
    }
    return result;
}

// A block of text as wide as its widest line, at most `maxWidth`.
struct TextBlock
{
    QString text;
    QFont font;
    QColor color;
    Qt::Alignment alignment = Qt::AlignLeft;
    // Points added between characters. Spaced texts are short fixed lines and are set on one line, character by
    // character: Qt's own letter spacing multiplies an absolute spacing by the device's resolution over the screen's,
    // so the printed spacing would depend on the machine that made the poster.
    double letterSpacing = 0;

    QSizeF measure(QPainter &painter, double maxWidth) const
    {
        painter.setFont(font);
        if (letterSpacing != 0) {
            const LineLayout line = layOutLine(text, font, painter.device());
            const double width = line.width + letterSpacing * std::max<qsizetype>(0, line.starts.size() - 1);
            return {std::min(width, maxWidth), line.height};
        }
        const QRectF box =
            painter.boundingRect(QRectF(0, 0, maxWidth, 1e6), text, textOption(alignment | Qt::AlignTop));
        return {std::min(box.width(), maxWidth), box.height()};
    }

    void draw(QPainter &painter, const QRectF &box) const
    {
        painter.setFont(font);
        painter.setPen(color);
        if (letterSpacing != 0) {
            const LineLayout line = layOutLine(text, font, painter.device());
            for (qsizetype i = 0; i < line.starts.size(); ++i) {
                const int end = i + 1 < line.starts.size() ? line.starts[i + 1] : int(text.size());
                painter.drawText(QPointF(box.left() + line.x[i] + letterSpacing * double(i), box.top() + line.ascent),
                                 text.mid(line.starts[i], end - line.starts[i]));
            }
            return;
        }
        // A hair wider than measured, so rounding inside the layout never wraps a line that fitted.
        painter.drawText(box.adjusted(0, 0, 0.01, 0), text, textOption(alignment | Qt::AlignTop));
    }
};

// One element of the column: its height at the column's width, how it draws into its row, the space below it.
struct Element
{
    std::function<double(QPainter &, double width)> height;
    std::function<void(QPainter &, const QRectF &row)> draw;
    double spaceBelow = 0;
    bool flexible = false;
};

// A centred text element as wide as its content.
Element textElement(TextBlock block, double spaceBelow)
{
    return {[block](QPainter &painter, double width) { return block.measure(painter, width).height(); },
            [block](QPainter &painter, const QRectF &row) {
                const QSizeF size = block.measure(painter, row.width());
                block.draw(painter, QRectF(row.center().x() - size.width() / 2, row.top(), size.width(), row.height()));
            },
            spaceBelow};
}

QPainterPath qrModules(const QString &data, double size)
{
    const QByteArray utf8 = data.toUtf8();
    const std::vector<std::uint8_t> bytes(utf8.begin(), utf8.end());
    const qrcodegen::QrCode code = qrcodegen::QrCode::encodeSegments({qrcodegen::QrSegment::makeBytes(bytes)},
                                                                     qrcodegen::QrCode::Ecc::LOW, 1, 40, -1, false);
    const int modules = code.getSize();
    const double module = size / modules;
    QPainterPath path;
    path.setFillRule(Qt::WindingFill);
    // One rectangle for each horizontal run of dark modules: fewer shapes, and no seams between neighbours.
    for (int y = 0; y < modules; ++y) {
        int x = 0;
        while (x < modules) {
            if (!code.getModule(x, y)) {
                ++x;
                continue;
            }
            const int start = x;
            while (x < modules && code.getModule(x, y))
                ++x;
            path.addRect(QRectF(start * module, y * module, (x - start) * module, module));
        }
    }
    return path;
}

Element codeCard(const QString &uploadUrl, double spaceBelow)
{
    constexpr double outer = kCodeSize + 2 * (kCardPadding + kCardBorder);
    return {[](QPainter &, double) { return outer; },
            [uploadUrl](QPainter &painter, const QRectF &row) {
                const QRectF card(row.center().x() - outer / 2, row.top(), outer, outer);
                // The soft shadow: 5 points lower, blurred over 10 points, built up from faint rounded layers.
                painter.setPen(Qt::NoPen);
                constexpr int layers = 6;
                for (int i = layers; i >= 1; --i) {
                    QColor shade = kGrey200;
                    shade.setAlphaF(1.0 / layers);
                    painter.setBrush(shade);
                    const double spread = 5.0 * i / layers;
                    painter.drawRoundedRect(card.translated(0, 5).adjusted(-spread, -spread, spread, spread),
                                            16 + spread, 16 + spread);
                }
                const double half = kCardBorder / 2;
                painter.setBrush(Qt::white);
                painter.setPen(QPen(kGrey300, kCardBorder));
                painter.drawRoundedRect(card.adjusted(half, half, -half, -half), 16 - half, 16 - half);
                const QPointF origin = card.topLeft() + QPointF(kCardBorder + kCardPadding, kCardBorder + kCardPadding);
                painter.setPen(Qt::NoPen);
                painter.setBrush(Qt::black);
                painter.drawPath(qrModules(uploadUrl, kCodeSize).translated(origin));
            },
            spaceBelow};
}

Element linkBox(const QString &link, double spaceBelow)
{
    const TextBlock label{QStringLiteral("OR TYPE THIS LINK:"), posterFont(11, Style::Bold), kBlue700, Qt::AlignLeft,
                          1};
    const TextBlock address{link, posterFont(18, Style::Bold), kBlue900};
    constexpr double padX = 24, padY = 12, gap = 6, border = 1.5;
    auto sizes = [=](QPainter &painter, double width) {
        const double inner = width - 2 * (padX + border);
        return std::pair{label.measure(painter, inner), address.measure(painter, inner)};
    };
    return {[=](QPainter &painter, double width) {
                const auto [top, bottom] = sizes(painter, width);
                return top.height() + gap + bottom.height() + 2 * (padY + border);
            },
            [=](QPainter &painter, const QRectF &row) {
                const auto [top, bottom] = sizes(painter, row.width());
                const double boxWidth = std::max(top.width(), bottom.width()) + 2 * (padX + border);
                const QRectF box(row.center().x() - boxWidth / 2, row.top(), boxWidth, row.height());
                painter.setBrush(kLinkFill);
                painter.setPen(QPen(kLinkBorder, border));
                const double half = border / 2;
                painter.drawRoundedRect(box.adjusted(half, half, -half, -half), 12 - half, 12 - half);
                const double y = box.top() + border + padY;
                label.draw(painter, QRectF(box.center().x() - top.width() / 2, y, top.width(), top.height()));
                address.draw(painter, QRectF(box.center().x() - bottom.width() / 2, y + top.height() + gap,
                                             bottom.width(), bottom.height()));
            },
            spaceBelow};
}

Element instructionStep(const QString &number, const QString &text, double spaceBelow)
{
    const TextBlock digit{number, posterFont(18, Style::Bold), Qt::white, Qt::AlignHCenter};
    const TextBlock words{text, posterFont(18, Style::Regular), kInk};
    return {[=](QPainter &painter, double) {
                return std::max(kStepCircle, words.measure(painter, kStepTextWidth).height());
            },
            [=](QPainter &painter, const QRectF &row) {
                const double left = row.center().x() - (kStepCircle + kStepGap + kStepTextWidth) / 2;
                const QRectF circle(left, row.center().y() - kStepCircle / 2, kStepCircle, kStepCircle);
                painter.setPen(Qt::NoPen);
                painter.setBrush(kBlue800);
                painter.drawEllipse(circle);
                const QSizeF digitSize = digit.measure(painter, kStepCircle);
                digit.draw(painter,
                           QRectF(circle.center().x() - digitSize.width() / 2,
                                  circle.center().y() - digitSize.height() / 2, digitSize.width(), digitSize.height()));
                const double textHeight = words.measure(painter, kStepTextWidth).height();
                words.draw(painter, QRectF(circle.right() + kStepGap, row.center().y() - textHeight / 2, kStepTextWidth,
                                           textHeight));
            },
            spaceBelow};
}

Element divider(double spaceBelow)
{
    return {[](QPainter &, double) { return 16.0; },
            [](QPainter &painter, const QRectF &row) {
                painter.setPen(Qt::NoPen);
                painter.setBrush(kGrey300);
                painter.drawRect(QRectF(row.left(), row.center().y() - 0.5, row.width(), 1));
            },
            spaceBelow};
}

std::vector<Element> posterElements(const QString &shopId, const QString &shopName, const QString &baseUrl)
{
    std::vector<Element> elements;
    elements.push_back({[](QPainter &, double) { return 20.0; }, [](QPainter &, const QRectF &) {}, 0});
    elements.push_back(
        textElement({QStringLiteral("SCAN & PRINT"), posterFont(48, Style::Bold), kBlue800, Qt::AlignLeft, 2}, 8));
    elements.push_back(textElement({shopName, posterFont(22, Style::Bold), kGrey700, Qt::AlignHCenter}, 12));
    elements.push_back(textElement({QStringLiteral("Print photos and documents directly from your phone!"),
                                    posterFont(16, Style::Regular), kGrey600, Qt::AlignHCenter},
                                   48));
    elements.push_back(codeCard(ShopQrGenerator::uploadUrl(baseUrl, shopId), 12));
    elements.push_back(linkBox(ShopQrGenerator::shortLink(baseUrl, shopName), 28));
    elements.push_back(textElement({QStringLiteral("HOW TO PRINT:"), posterFont(24, Style::Bold), kBlue800}, 24));
    elements.push_back(instructionStep(QStringLiteral("1"), QStringLiteral("Scan QR code with your phone camera"), 12));
    elements.push_back(
        instructionStep(QStringLiteral("2"), QStringLiteral("OR type the short link above in your browser"), 12));
    elements.push_back(instructionStep(QStringLiteral("3"), QStringLiteral("Select your photos or PDFs"), 12));
    elements.push_back(instructionStep(QStringLiteral("4"), QStringLiteral("Tap 'Submit Printing Job'!"), 0));
    Element gap;
    gap.flexible = true;
    elements.push_back(gap);
    elements.push_back(divider(16));
    elements.push_back(textElement({QStringLiteral("Powered by Zelmora"), posterFont(14, Style::Italic), kGrey600}, 0));
    return elements;
}

// Qt writes the page box in whole points, 595 x 842. The box becomes A4 itself, its top edge left where Qt's content
// starts, so nothing drawn moves. Should qpdf refuse the document, Qt's own box (within a third of a point) stays.
QByteArray withExactA4Box(const QByteArray &pdf)
{
    try {
        QPDF document;
        document.processMemoryFile("poster", pdf.constData(), pdf.size());
        const double top = std::ceil(kPageHeight);
        auto real = [](double value) { return QPDFObjectHandle::newReal(value, 4, true); };
        for (QPDFPageObjectHelper &page : QPDFPageDocumentHelper(document).getAllPages()) {
            page.getObjectHandle().replaceKey("/MediaBox", QPDFObjectHandle::newArray({real(0), real(top - kPageHeight),
                                                                                       real(kPageWidth), real(top)}));
        }
        QPDFWriter writer(document);
        writer.setOutputMemory();
        writer.write();
        const std::shared_ptr<Buffer> buffer = writer.getBufferSharedPointer();
        return QByteArray(reinterpret_cast<const char *>(buffer->getBuffer()), qsizetype(buffer->getSize()));
    } catch (const std::exception &) {
        return pdf;
    }
}

double fixedHeight(QPainter &painter, const std::vector<Element> &elements, double width)
{
    double total = 0;
    for (const Element &element : elements)
        total += element.flexible ? 0 : element.height(painter, width) + element.spaceBelow;
    return total;
}

} // namespace

QString ShopQrGenerator::uploadUrl(const QString &baseUrl, const QString &shopId)
{
    return baseUrl + QStringLiteral("/template.php?shop_id=") + QString::fromLatin1(QUrl::toPercentEncoding(shopId));
}

QString ShopQrGenerator::shortLink(const QString &baseUrl, const QString &shopName)
{
    return baseUrl + QLatin1Char('/') + _slugify(shopName);
}

QString ShopQrGenerator::fileName(const QString &shopId)
{
    // The id comes from the service and names a file the operator saves or shares: no "/", "..", or anything else
    // a file system or a print queue reads as more than a name.
    QString kept;
    for (const QChar c : shopId)
        if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-' || c == u'_')
            kept += c;
    return QStringLiteral("Shop_QR_Code_") + kept + QStringLiteral(".pdf");
}

QString ShopQrGenerator::_slugify(const QString &name)
{
    QString kept;
    for (const QChar c : name.toLower()) {
        if ((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'-' || c.isSpace())
            kept.append(c);
    }
    QString slug;
    bool inSpace = false;
    for (const QChar c : kept.trimmed()) {
        if (c.isSpace()) {
            if (!inSpace)
                slug.append(QLatin1Char('-'));
            inSpace = true;
        } else {
            slug.append(c);
            inSpace = false;
        }
    }
    return slug;
}

QByteArray ShopQrGenerator::generateQrPdf(const QString &shopId, const QString &shopName, const QString &baseUrl)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    {
        QPdfWriter writer(&buffer);
        writer.setResolution(kResolution);
        writer.setPageSize(QPageSize(QPageSize::A4));
        writer.setPageOrientation(QPageLayout::Portrait);
        writer.setPageMargins(QMarginsF(0, 0, 0, 0));
        writer.setTitle(fileName(shopId).chopped(4));
        writer.setCreator(QStringLiteral("Zelmora Agent"));

        QPainter painter(&writer);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.scale(kResolution / 72.0, kResolution / 72.0);

        const QRectF frame =
            QRectF(0, 0, kPageWidth, kPageHeight).adjusted(kPageMargin, kPageMargin, -kPageMargin, -kPageMargin);
        painter.setPen(QPen(kBlue800, kFrameBorder));
        painter.setBrush(Qt::NoBrush);
        const double half = kFrameBorder / 2;
        painter.drawRoundedRect(frame.adjusted(half, half, -half, -half), kFrameRadius - half, kFrameRadius - half);

        const double inset = kFrameBorder + kFramePadding;
        const QRectF inner = frame.adjusted(inset, inset, -inset, -inset);
        const std::vector<Element> elements = posterElements(shopId, shopName, baseUrl);

        // The table's sizes need more height than the page has: the whole column is scaled down alike, and laid
        // out at the width that the scale gives back, so the text wraps as it will be seen.
        double scale = std::min(1.0, inner.height() / fixedHeight(painter, elements, inner.width()));
        while (scale > 0.05 && fixedHeight(painter, elements, inner.width() / scale) * scale > inner.height())
            scale *= 0.99;
        painter.translate(inner.topLeft());
        painter.scale(scale, scale);
        const double width = inner.width() / scale;
        const double flexible = inner.height() / scale - fixedHeight(painter, elements, width);

        double y = 0;
        for (const Element &element : elements) {
            if (element.flexible) {
                y += flexible;
                continue;
            }
            const double height = element.height(painter, width);
            element.draw(painter, QRectF(0, y, width, height));
            y += height + element.spaceBelow;
        }
    }
    return withExactA4Box(bytes);
}

void ShopQrGenerator::showPreviewAction(ScreenStack &stack, const QString &shopId, const QString &shopName,
                                        AppContext &context)
{
    stack.push(new QrPreviewScreen(shopId, shopName, context.jobManager.apiService().baseUrl()));
}

} // namespace zelmora::ui
