// The shop's QR poster and its preview screen, read back through real Poppler, zbarimg and a private CUPS server.

#include "support/cups_fixture.h"
#include "ui/kit/screen_stack.h"
#include "ui/kit/theme.h"
#include "ui/qr_preview_screen.h"
#include "ui/shop_qr_generator.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTextLayout>
#include <QThreadPool>

#include <poppler-qt6.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>

using zelmora::ui::PrinterChoice;
using zelmora::ui::QrPreviewDesktop;
using zelmora::ui::QrPreviewScreen;
using zelmora::ui::ScreenStack;
using zelmora::ui::ShopQrGenerator;

namespace {

// Handed to the generator and the preview screen as the base address, so the expected code and
// link below are built from the same value: this plus "/template.php?shop_id=" for the QR code,
// this plus "/" and the slug for the typed link.
const QString kBase = QStringLiteral("https://prints.example");

// Null when Poppler cannot parse the bytes, so callers test the result before they use it. The
// hints only affect renderToImage(); text and glyph boxes do not depend on them.
std::unique_ptr<Poppler::Document> load(const QByteArray &pdf)
{
    std::unique_ptr<Poppler::Document> document = Poppler::Document::loadFromData(pdf);
    if (document) {
        document->setRenderHint(Poppler::Document::Antialiasing);
        document->setRenderHint(Poppler::Document::TextAntialiasing);
    }
    return document;
}

// What zbarimg reads from an image, one symbol a line; the empty text when it finds none.
QString decodeQr(const QImage &image)
{
    // Declared before the process, so it is destroyed after it: on a timeout QProcess first ends
    // zbarimg, then the folder with the picture goes.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("code.png"));
    if (!image.save(path, "PNG"))
        return {};
    QProcess zbar;
    // --raw leaves out the symbol type that zbarimg otherwise puts before the data, and -q its
    // summary, so after trimming one code gives exactly its content. A second code on the page
    // would add a line and fail the comparison.
    zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), path});
    if (!zbar.waitForFinished(30000))
        return {};
    return QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
}

// Gives the empty text for unreadable bytes, for a page count other than one and for a page with
// no code, so a single comparison with the expected address covers all three.
QString decodePage(const QByteArray &pdf)
{
    const auto document = load(pdf);
    if (!document || document->numPages() != 1)
        return {};
    return decodeQr(document->page(0)->renderToImage(200, 200));
}

// Poppler's text with every run of white space made one blank, so wrapped lines read as one.
QString pageText(const Poppler::Page &page)
{
    // A null rectangle asks Poppler for the text of the whole page.
    return page.text(QRectF()).simplified();
}

// The poster at 144 dpi between the heading and the tagline, inside the frame: where the shop's name stands.
QImage nameBand(const QString &name)
{
    // The shop id stays fixed, so two bands can differ only through the name.
    const auto document = load(ShopQrGenerator::generateQrPdf(QStringLiteral("5"), name, kBase));
    const std::unique_ptr<Poppler::Page> page = document ? document->page(0) : nullptr;
    if (!page)
        return {};
    double headingBottom = 0, taglineTop = 0;
    for (const auto &box : page->textList()) {
        // The heading is found by its "&", and the last such box wins. A name with a free-standing
        // "&" would move the top of the band below itself, so names given to this helper must not
        // have one.
        if (box->text() == QStringLiteral("&"))
            headingBottom = box->boundingBox().bottom();
        if (box->text() == QStringLiteral("photos") && taglineTop == 0) // the tagline's, not step 3's
            taglineTop = box->boundingBox().top();
    }
    // Also catches a marker that was not found, since its position is then still 0. The null image
    // tells the caller that there is no band.
    if (headingBottom <= 0 || taglineTop <= headingBottom)
        return {};
    // At 144 dpi a point is two pixels, so the box positions, which Poppler gives in points, are
    // doubled too. Margin and border, 32 + 4 points, make 72 pixels cut from the left and the
    // right, which keeps the frame's own ink out of the band.
    const int frame = (32 + 4) * 2;
    const QImage render = page->renderToImage(144, 144);
    return render.copy(frame, qRound(headingBottom * 2), render.width() - 2 * frame,
                       qRound((taglineTop - headingBottom) * 2));
}

// Where the page starts each character of `text` that Poppler reads (every one but the blanks), found as a run of
// its words in reading order: position in `text` to x in points.
QMap<qsizetype, double> glyphStarts(const Poppler::Page &page, const QString &text)
{
    const QStringList words = text.split(' ', Qt::SkipEmptyParts);
    const auto boxes = page.textList();
    // Written as a sum because the sizes are unsigned here: boxes.size() - words.size() would wrap
    // round to a huge number on a page with fewer boxes than words.
    for (std::size_t first = 0; first + words.size() <= boxes.size(); ++first) {
        QMap<qsizetype, double> starts;
        qsizetype from = 0;
        // Stops at the first word that differs, leaving `from` short of the end, and the next box
        // is tried with an empty map.
        for (qsizetype w = 0; w < words.size() && boxes[first + w]->text() == words[w]; ++w) {
            const qsizetype at = text.indexOf(words[w], from);
            for (qsizetype c = 0; c < words[w].size(); ++c)
                starts.insert(at + c, boxes[first + w]->charBoundingBox(int(c)).left());
            from = at + words[w].size();
        }
        // Reached only if all the words matched: for "SCAN & PRINT" `from` goes 4, 6, 12, and 12
        // is the text's length. A text that ends in a blank can therefore never be found.
        if (from == text.size())
            return starts;
    }
    return {};
}

// Where each character of `text` starts when set in the poster's bold face with no added spacing, in ems, kerning
// included.
QList<double> emStarts(const QString &text)
{
    QFont font;
    font.setFamilies({QStringLiteral("Helvetica"), QStringLiteral("Nimbus Sans")});
    font.setBold(true);
    // A thousand pixels to the em, so dividing a cursor position by 1000 gives ems. Without
    // hinting the advances are not rounded to whole pixels, which the fit against the page's
    // positions relies on.
    font.setPixelSize(1000);
    font.setHintingPreference(QFont::PreferNoHinting);
    font.setKerning(true);
    QTextLayout layout(text, font);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    // Wide enough that the text never wraps; only the first line is created and measured.
    line.setLineWidth(1e7);
    layout.endLayout();
    QList<double> starts;
    for (int i = 0; i < text.size(); ++i)
        starts << line.cursorToX(i) / 1000;
    return starts;
}

} // namespace

class TestShopQrGenerator : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Without the tool decodeQr() would give the empty text and many tests would fail with a
        // puzzling mismatch. A failure in here makes Qt Test skip the test functions altogether.
        QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("zbarimg")).isEmpty(), "zbarimg (zbar-tools)");
        // Before anything asks libcups for printers.
        _cups = std::make_unique<CupsFixture>();
        QVERIFY2(_cups->isValid(), qPrintable(_cups->error()));
        // Kept for the whole run, so its jobs add up from test to test.
        // printSendsPosterToChosenPrinter() expects to find its own job alone there, so no test
        // that runs before it may print to this queue.
        QVERIFY2(_cups->addQueue(QStringLiteral("counter")), qPrintable(_cups->error()));
    }

    // A screen left before its poster was built leaves the build running on a worker; the last one would otherwise
    // still lay out text while the application takes the font database down.
    void cleanup() { QVERIFY(QThreadPool::globalInstance()->waitForDone(30000)); }

    void slugify_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("slug");
        QTest::newRow("words") << "Sharma Photo Studio"
                               << "sharma-photo-studio";
        // The "&" is deleted before blanks become hyphens, so the two blanks round it meet and
        // count as one run: "a  b" gives "a-b", not "a--b".
        QTest::newRow("ampersand") << "A & B Prints"
                                   << "a-b-prints";
        QTest::newRow("blanks at the ends") << "  Corner Prints \t"
                                            << "corner-prints";
        QTest::newRow("apostrophe and hyphen") << "Ravi's Copy-Centre"
                                               << "ravis-copy-centre";
        // A hyphen that was typed stays and breaks the run of blanks: blank, hyphen, blank give
        // three hyphens. Runs of hyphens are not folded.
        QTest::newRow("hyphen between blanks") << "A - B"
                                               << "a---b";
        QTest::newRow("underscore") << "Star_Prints"
                                    << "starprints";
        // Letters outside a to z are dropped, not turned into their plain form, so no "e" appears.
        QTest::newRow("accent") << "Café Print"
                                << "caf-print";
        // A name with none of the kept characters gives an empty slug; the blank between the words
        // does not survive as a hyphen.
        QTest::newRow("only other letters") << "शर्मा फोटो"
                                            << "";
        QTest::newRow("hyphens at the ends stay") << "-Print Hub-"
                                                  << "-print-hub-";
        // Shows that trimming has to come after deletion: trimmed first, "Prints &" would keep its
        // inner blank and end as "prints-".
        QTest::newRow("blank left by deletion is trimmed") << "Prints &"
                                                           << "prints";
        QTest::newRow("digits, tabs and newlines") << "Shop\t42\n\nNorth"
                                                   << "shop-42-north";
        // Both count as blanks and become hyphens. Were characters outside ASCII deleted before
        // this is decided, the result would be "abc".
        QTest::newRow("non-breaking and ideographic space") << QString::fromUtf8("A\u00A0B\u3000C") << "a-b-c";
        // Full lower-casing: the Kelvin sign becomes k, a dotted capital I becomes i and a combining dot.
        QTest::newRow("full lower-casing") << QString::fromUtf8("\u212Aelvin \u0130stanbul") << "kelvin-istanbul";
    }
    void slugify()
    {
        QFETCH(QString, name);
        QFETCH(QString, slug);
        QCOMPARE(ShopQrGenerator::_slugify(name), slug);
    }

    // The id ends up in a name offered for saving, so all but ASCII letters, digits, "_" and "-"
    // is left out. Unlike the slug, the name keeps the case of its letters.
    void fileNameKeepsOnlySafeCharacters_data()
    {
        QTest::addColumn<QString>("shopId");
        QTest::addColumn<QString>("fileName");
        QTest::newRow("plain id") << "shop-7_A"
                                  << "Shop_QR_Code_shop-7_A.pdf";
        // Dots and slashes go, and what remains is one plain file name that cannot lead to another
        // folder.
        QTest::newRow("path out of the folder") << "../../.config/autostart/x"
                                                << "Shop_QR_Code_configautostartx.pdf";
        QTest::newRow("separators, spaces and marks") << "a b&c=d/\\é~_.-"
                                                      << "Shop_QR_Code_abcd_-.pdf";
        // An id of nothing but dropped characters still gives a usable file name, since the fixed
        // parts remain.
        QTest::newRow("nothing left") << "../"
                                      << "Shop_QR_Code_.pdf";
    }
    void fileNameKeepsOnlySafeCharacters()
    {
        QFETCH(QString, shopId);
        QFETCH(QString, fileName);
        QCOMPARE(ShopQrGenerator::fileName(shopId), fileName);
    }

    // The code and the typed link carry different things: the code holds the shop id, the link the
    // slug of the shop's name.
    void posterHoldsCodeLinkAndTexts_data()
    {
        QTest::addColumn<QString>("shopId");
        QTest::addColumn<QString>("shopName");
        QTest::addColumn<QString>("encoded");
        QTest::addColumn<QString>("link");
        QTest::newRow("plain id") << "42"
                                  << "Sharma Photo Studio" << kBase + "/template.php?shop_id=42"
                                  << kBase + "/sharma-photo-studio";
        // Marks that would end or split the query value are percent-encoded: blank as %20, "&" as
        // %26, "=" as %3D, "/" as %2F, and é as its two UTF-8 bytes %C3%A9. The characters "~",
        // "_", "." and "-" need no escape and stay.
        QTest::newRow("id needing escapes")
            << "a b&c=d/é~_.-"
            << "A & B Prints" << kBase + "/template.php?shop_id=a%20b%26c%3Dd%2F%C3%A9~_.-" << kBase + "/a-b-prints";
        QTest::newRow("id as the name") << "shop-7"
                                        << "shop-7" << kBase + "/template.php?shop_id=shop-7" << kBase + "/shop-7";
        // With no slug left, the link ends at the slash after the base address.
        QTest::newRow("empty slug") << "9"
                                    << "ÉÜÇ ØÅ" << kBase + "/template.php?shop_id=9" << kBase + "/";
    }
    void posterHoldsCodeLinkAndTexts()
    {
        QFETCH(QString, shopId);
        QFETCH(QString, shopName);
        QFETCH(QString, encoded);
        QFETCH(QString, link);

        const QByteArray pdf = ShopQrGenerator::generateQrPdf(shopId, shopName, kBase);
        const auto document = load(pdf);
        QVERIFY(document);
        QCOMPARE(document->numPages(), 1);
        const std::unique_ptr<Poppler::Page> page = document->page(0);
        const QSizeF size = page->pageSizeF();
        // A4 in points: 210 mm / 25.4 * 72 = 595.28 and 297 mm / 25.4 * 72 = 841.89.
        QVERIFY2(qAbs(size.width() - 595.28) < 0.01 && qAbs(size.height() - 841.89) < 0.01,
                 qPrintable(QStringLiteral("%1 x %2").arg(size.width()).arg(size.height())));
        QCOMPARE(page->orientation(), Poppler::Page::Portrait);

        QCOMPARE(decodeQr(page->renderToImage(200, 200)), encoded);

        // A step's number sits beside the middle of its text, so Poppler may read it inside a wrapped text: the
        // numbers are looked for on their own.
        QString text = pageText(*page);
        QStringList numbers;
        for (const auto &box : page->textList()) {
            // Takes a box of one digit to be a step number, so a shop name in the data must not
            // contain a lone digit as a word.
            if (box->text().size() == 1 && box->text()[0].isDigit())
                numbers.append(box->text());
        }
        QCOMPARE(numbers, (QStringList{"1", "2", "3", "4"}));
        // Only the digit and the blank after it are taken out. The look-behind leaves the blank
        // before it in place, so "phone 1 camera" becomes "phone camera" and the words do not run
        // together.
        text.remove(QRegularExpression(QStringLiteral("(?<= )[1-4] ")));
        for (const QString &expected :
             {QStringLiteral("SCAN & PRINT"), shopName,
              QStringLiteral("Print photos and documents directly from your phone!"),
              // The whole link, ended where the next element starts.
              QStringLiteral("OR TYPE THIS LINK: ") + link + QStringLiteral(" HOW TO PRINT:"),
              QStringLiteral("Scan QR code with your phone camera"),
              QStringLiteral("OR type the short link above in your browser"),
              QStringLiteral("Select your photos or PDFs"), QStringLiteral("Tap 'Submit Printing Job'!"),
              QStringLiteral("Powered by Zelmora")})
            QVERIFY2(text.contains(expected), qPrintable(expected + QStringLiteral(" not in: ") + text));
        // The elements stand in the table's order.
        qsizetype at = 0;
        for (const QString &next :
             {QStringLiteral("SCAN & PRINT"), QStringLiteral("Print photos"), QStringLiteral("OR TYPE THIS LINK:"),
              QStringLiteral("HOW TO PRINT:"), QStringLiteral("Tap 'Submit"), QStringLiteral("Powered by Zelmora")}) {
            const qsizetype found = text.indexOf(next, at);
            // `at` starts at 0 and never goes down, so the -1 of a missing text fails here just as
            // a text in the wrong place does.
            QVERIFY2(found >= at, qPrintable(next));
            at = found;
        }
    }

    // A name that takes two lines pushes the rest down, and all of it still stands on the one page, footer included.
    void longNameWrapsOnOnePage()
    {
        const QString name = QStringLiteral("Shree Ganesh Digital Photo Studio and Xerox Centre");
        const auto document = load(ShopQrGenerator::generateQrPdf(QStringLiteral("77"), name, kBase));
        QVERIFY(document);
        QCOMPARE(document->numPages(), 1);
        const std::unique_ptr<Poppler::Page> page = document->page(0);
        const QSizeF size = page->pageSizeF();
        std::set<int> nameLines;
        double footerBottom = 0;
        const QStringList words = name.split(' ');
        for (const auto &box : page->textList()) {
            if (words.contains(box->text()) && box->text() != QStringLiteral("Photo")) // "Photo" is in the tagline
                nameLines.insert(qRound(box->boundingBox().top()));
            // If the word is never found the bottom stays 0, and the check that it lies in the
            // lower half of the page fails.
            if (box->text() == QStringLiteral("Zelmora"))
                footerBottom = box->boundingBox().bottom();
        }
        QCOMPARE(nameLines.size(), std::size_t(2));
        // Inside the frame: above the page's margin, border and padding.
        QVERIFY2(footerBottom > size.height() / 2 && footerBottom <= size.height() - 32 - 4 - 32 + 1,
                 qPrintable(QString::number(footerBottom)));
        QCOMPARE(decodeQr(page->renderToImage(200, 200)), kBase + "/template.php?shop_id=77");
        QVERIFY(pageText(*page).contains(QStringLiteral("Tap 'Submit Printing Job'!")));
    }

    // Latin text is Helvetica's metric twin; Devanagari, Tamil and Arabic come from embedded Noto faces. (Poppler
    // cannot read shaped conjuncts back into the name's letters, so the name is looked for as ink, not as text.)
    void otherScriptsDrawFromEmbeddedFonts_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("face");
        QTest::newRow("Devanagari") << "शर्मा फोटो स्टूडियो"
                                    << "NotoSansDevanagari";
        QTest::newRow("Tamil") << "முருகன் பிரிண்ட்ஸ்"
                               << "NotoSansTamil";
        QTest::newRow("Arabic") << "مطبعة النور"
                                << "NotoSansArabic";
    }
    // Names with at least two words are needed here, because the last check draws the words in
    // reverse order and expects a different picture.
    void otherScriptsDrawFromEmbeddedFonts()
    {
        QFETCH(QString, name);
        QFETCH(QString, face);
        const auto document = load(ShopQrGenerator::generateQrPdf(QStringLiteral("5"), name, kBase));
        QVERIFY(document);
        bool latin = false, script = false;
        for (const Poppler::FontInfo &font : document->fonts()) {
            latin |= font.name().contains(QStringLiteral("NimbusSans"));
            // Looked for inside the font's name, as an embedded subset usually carries a prefix
            // before the face's own name. The face must be embedded too: otherwise the poster
            // would depend on the fonts of the machine that prints it.
            script |= font.name().contains(face) && font.isEmbedded();
        }
        QVERIFY(latin);
        QVERIFY2(script, qPrintable(face));
        // The name's band carries ink, and another order of the same words draws differently: a row of empty boxes
        // would be blank, or the same boxes in any order.
        const QImage band = nameBand(name);
        QVERIFY(!band.isNull());
        int inked = 0;
        for (int y = 0; y < band.height(); ++y)
            for (int x = 0; x < band.width(); ++x)
                inked += qGray(band.pixel(x, y)) < 200;
        QVERIFY2(inked > 800, qPrintable(QString::number(inked)));
        QStringList words = name.split(' ');
        std::reverse(words.begin(), words.end());
        QVERIFY(nameBand(words.join(' ')) != band);
    }

    // The page's glyph positions against the face's own advances: x(i) = x(0) + size·scale·em(i) + spacing·scale·i,
    // fitted for the column's scale and the spacing.
    void letterSpacingIsInPoints_data()
    {
        // Size and spacing are the values before the column is scaled down, so what the page shows
        // may be smaller than these numbers by one common factor.
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("size");
        QTest::addColumn<double>("spacing");
        QTest::newRow("heading") << "SCAN & PRINT" << 48.0 << 2.0;
        QTest::newRow("link label") << "OR TYPE THIS LINK:" << 11.0 << 1.0;
    }
    void letterSpacingIsInPoints()
    {
        QFETCH(QString, text);
        QFETCH(double, size);
        QFETCH(double, spacing);
        const auto document =
            load(ShopQrGenerator::generateQrPdf(QStringLiteral("42"), QStringLiteral("Corner"), kBase));
        QVERIFY(document);
        const std::unique_ptr<Poppler::Page> page = document->page(0);
        const QMap<qsizetype, double> placed = glyphStarts(*page, text);
        // Blanks have no entry, so "SCAN & PRINT" must give 12 - 2 = 10. This also stops the test
        // when the text was not found, before firstKey() is asked of an empty map.
        QCOMPARE(placed.size(), text.size() - text.count(' '));
        const QList<double> ems = emStarts(text);

        // Least squares for y = a·u + b·v: u the advance in ems, v the characters passed, both from the first.
        const qsizetype first = placed.firstKey();
        double uu = 0, uv = 0, vv = 0, uy = 0, vy = 0;
        for (auto it = placed.cbegin(); it != placed.cend(); ++it) {
            // `v` counts blanks as well, since spacing is added after them too: the "&" of the
            // heading has v = 5.
            const double u = ems[it.key()] - ems[first], v = double(it.key() - first), y = it.value() - placed[first];
            uu += u * u, uv += u * v, vv += v * v, uy += u * y, vy += v * y;
        }
        // Not zero as long as the letters differ in width. With equal advances u would be a fixed
        // multiple of v, and size and spacing could not be told apart.
        const double determinant = uu * vv - uv * uv;
        // Solves a·uu + b·uv = uy and a·uv + b·vv = vy. There is no constant term, because the
        // first glyph is the origin of all three quantities.
        const double a = (uy * vv - vy * uv) / determinant, b = (uu * vy - uv * uy) / determinant;
        double worst = 0;
        for (auto it = placed.cbegin(); it != placed.cend(); ++it) {
            const double u = ems[it.key()] - ems[first], v = double(it.key() - first);
            // The largest distance between a glyph and the fitted line. It fails when the page
            // does not follow the model at all, for instance with another face or with spacing
            // that varies along the text, where a and b alone could still look plausible.
            worst = std::max(worst, std::abs(it.value() - placed[first] - a * u - b * v));
        }
        // For a column scaled to 0.9 the heading would give a = 48 * 0.9 = 43.2 and b = 2 * 0.9 =
        // 1.8; then the scale is 43.2 / 48 = 0.9 and the spacing 1.8 / 0.9 = 2 points.
        const double scale = a / size;
        QVERIFY2(scale > 0.5 && scale <= 1.0, qPrintable(QString::number(scale)));
        QVERIFY2(worst < 0.05, qPrintable(QStringLiteral("a glyph is %1 pt off the fit").arg(worst)));
        const double measured = b / scale;
        QVERIFY2(std::abs(measured - spacing) < 0.05,
                 qPrintable(QStringLiteral("%1 pt between letters, not %2").arg(measured).arg(spacing)));
    }

    void previewShowsPosterAndBackReturns()
    {
        ScreenStack stack;
        stack.resize(900, 700);
        auto *below = new QWidget;
        stack.push(below);
        stack.show();
        auto *screen = new QrPreviewScreen(QStringLiteral("42"), QStringLiteral("Corner Prints"), kBase, desktop());
        QSignalSpy settled(screen, &QrPreviewScreen::previewSettled);
        stack.push(screen);
        // wait() only counts a signal that arrives while it runs, so the preview has to settle
        // from the event loop and not already inside push().
        QVERIFY(settled.wait(30000));
        const QImage preview = screen->previewImage();
        QVERIFY(!preview.isNull());
        QVERIFY(qAbs(double(preview.height()) / preview.width() - 841.89 / 595.28) < 0.01);
        QCOMPARE(decodeQr(preview), kBase + "/template.php?shop_id=42");

        // Buttons are looked up by object name here and below; renaming one in the screen makes
        // findChild() return null. The click is handled at once, so the stack can be checked on
        // the next line.
        screen->findChild<QAbstractButton *>(QStringLiteral("backButton"))->click();
        QCOMPARE(stack.top(), below);
        QCOMPARE(stack.screens().size(), 1);
    }

    void shareSavesPosterUnderItsName_data()
    {
        QTest::addColumn<bool>("chosen");
        QTest::newRow("saved") << true;
        QTest::newRow("cancelled") << false;
    }
    void shareSavesPosterUnderItsName()
    {
        QFETCH(bool, chosen);
        QTemporaryDir dir;
        // The working folder too, so a poster written under the suggested name alone would land in sight.
        const QString workingFolder = QDir::currentPath();
        QVERIFY(QDir::setCurrent(dir.path()));
        // The guard is made after the temporary folder and so runs before that folder is removed,
        // also when a failed check returns early. The process is then never left in a folder that
        // no longer exists.
        const auto restore = qScopeGuard([&] { QDir::setCurrent(workingFolder); });
        QString suggested;
        QrPreviewDesktop hooks = desktop();
        hooks.chooseSaveFile = [&](QWidget *, const QString &name) {
            suggested = name;
            // An empty path is how the save dialog reports that it was cancelled.
            return chosen ? dir.filePath(name) : QString();
        };
        ScreenStack stack;
        auto *screen = new QrPreviewScreen(QStringLiteral("7 b"), QStringLiteral("Corner Prints"), kBase, hooks);
        stack.push(screen);
        QSignalSpy settled(screen, &QrPreviewScreen::previewSettled);
        QVERIFY(settled.wait(30000));
        screen->findChild<QAbstractButton *>(QStringLiteral("shareButton"))->click();
        // The id "7 b" loses its blank in the file name, while the code read back at the end still
        // holds it as %20.
        QCOMPARE(suggested, QStringLiteral("Shop_QR_Code_7b.pdf"));
        QFile saved(dir.filePath(suggested));
        if (!chosen) {
            // Nothing written anywhere, and nothing to report, once any work the click started has ended.
            QVERIFY(QThreadPool::globalInstance()->waitForDone(30000));
            // Lets the event loop deliver what finished pool work has posted back, so that a late
            // notice would be there to be seen.
            QTest::qWait(100);
            // Hidden entries are listed as well, so a leftover temporary file with a leading dot
            // would also fail the test.
            QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
            QCOMPARE(stack.noticeText(), QString());
            return;
        }
        QTRY_VERIFY_WITH_TIMEOUT(saved.exists(), 30000);
        QCOMPARE(stack.noticeText(), QString());
        QVERIFY(saved.open(QIODevice::ReadOnly));
        const QByteArray bytes = saved.readAll();
        QVERIFY(bytes.startsWith("%PDF-"));
        QCOMPARE(decodePage(bytes), kBase + "/template.php?shop_id=7%20b");
    }

    // The dialog's paper is US Letter; the queue still gets the A4 poster, titled with its file name.
    void printSendsPosterToChosenPrinter()
    {
        QrPreviewDesktop hooks = desktop();
        int asked = 0;
        hooks.choosePrinter = [&](QWidget *) {
            ++asked;
            return std::optional<PrinterChoice>(PrinterChoice{QStringLiteral("counter"), {612, 792, 0}});
        };
        QrPreviewScreen screen(QStringLiteral("42"), QStringLiteral("Corner Prints"), kBase, hooks);
        auto *print = screen.findChild<QAbstractButton *>(QStringLiteral("printButton"));
        // The screen itself is never shown in this test, so isVisible() would be false; this asks
        // whether the button would show if the screen did.
        QVERIFY(print->isVisibleTo(&screen));
        print->click();
        QCOMPARE(asked, 1);
        // An enabled button is taken as the end of the sending. The server may still be working on
        // the job then, so the queue is waited for separately before its output is read.
        QTRY_VERIFY_WITH_TIMEOUT(print->isEnabled(), 30000);
        QVERIFY2(_cups->waitForJobs(QStringLiteral("counter")), qPrintable(_cups->error()));
        QCOMPARE(_cups->jobTitles(QStringLiteral("counter")), QStringList{QStringLiteral("Shop_QR_Code_42.pdf")});
        const QByteArray printed = _cups->printedBytes(QStringLiteral("counter"));
        const auto document = load(printed);
        QVERIFY(document);
        QCOMPARE(document->numPages(), 1);
        // Tells the two papers apart: a page refitted to the dialog's Letter paper would be 792
        // points high.
        QVERIFY(qAbs(document->page(0)->pageSizeF().height() - 841.89) < 0.01);
        QCOMPARE(decodePage(printed), kBase + "/template.php?shop_id=42");
    }

    // A shop id too long for any QR code: the preview says so in place of the page, and share and print say so in a
    // red notice, with nothing saved or printed.
    void posterThatCannotBeBuilt()
    {
        QTemporaryDir dir;
        QrPreviewDesktop hooks = desktop();
        // Both dialogs give a valid answer in this test, so the errors can only come from making
        // the poster.
        hooks.chooseSaveFile = [&](QWidget *, const QString &) { return dir.filePath(QStringLiteral("poster.pdf")); };
        hooks.choosePrinter = [](QWidget *) {
            return std::optional<PrinterChoice>(PrinterChoice{QStringLiteral("counter"), {}});
        };
        // The queue may already hold the job of an earlier test, so the list is compared with this
        // one and not with an empty one.
        const QStringList printedBefore = _cups->jobTitles(QStringLiteral("counter"));
        ScreenStack stack;
        stack.resize(900, 700);
        stack.show();
        // In byte mode the largest QR code takes 2953 bytes, and the 3000 digits alone are more
        // than that, before the address in front of them is added.
        auto *screen = new QrPreviewScreen(QString(3000, u'7'), QStringLiteral("Corner Prints"), kBase, hooks);
        QSignalSpy settled(screen, &QrPreviewScreen::previewSettled);
        stack.push(screen);
        QVERIFY(settled.wait(30000));
        QVERIFY(screen->previewImage().isNull());
        const QString prefix = QStringLiteral("The poster could not be made: ");
        // The text must be longer than its prefix, so that a reason follows the colon.
        QVERIFY2(screen->previewMessage().startsWith(prefix) && screen->previewMessage().size() > prefix.size(),
                 qPrintable(screen->previewMessage()));

        screen->findChild<QAbstractButton *>(QStringLiteral("shareButton"))->click();
        QTRY_VERIFY_WITH_TIMEOUT(stack.noticeText().startsWith(QStringLiteral("Could not save the poster: ")), 30000);
        QCOMPARE(stack.noticeColor(), zelmora::ui::theme::kRed);
        QVERIFY(QDir(dir.path()).isEmpty());

        auto *print = screen->findChild<QAbstractButton *>(QStringLiteral("printButton"));
        print->click();
        // The notice of the failed save may still be standing, so the wait is for the wording that
        // only printing uses.
        QTRY_VERIFY_WITH_TIMEOUT(stack.noticeText().startsWith(QStringLiteral("Could not print the poster: ")), 30000);
        QCOMPARE(stack.noticeColor(), zelmora::ui::theme::kRed);
        // After a failure the button must be usable again for another try.
        QVERIFY(print->isEnabled());
        QCOMPARE(_cups->jobTitles(QStringLiteral("counter")), printedBefore);
    }

    void cancelledPrintDialogPrintsNothing()
    {
        QrPreviewDesktop hooks = desktop();
        bool backendMade = false;
        hooks.choosePrinter = [](QWidget *) { return std::optional<PrinterChoice>(); };
        // Wraps the real factory only to record that it was called. A cancelled dialog, which
        // answers with an empty optional, must end the click before a backend is made.
        hooks.printerBackend = [&] {
            backendMade = true;
            return zelmora::makePlatformPrinterBackend();
        };
        QrPreviewScreen screen(QStringLiteral("42"), QStringLiteral("Corner Prints"), kBase, hooks);
        screen.findChild<QAbstractButton *>(QStringLiteral("printButton"))->click();
        QVERIFY(!backendMade);
    }

private:
    // The platform's printing with dialogs that fail the test if they are ever shown.
    static QrPreviewDesktop desktop()
    {
        // Starts from the real hooks, so a test that replaces only the dialogs still prints
        // through the platform's own backend, which the fixture points at the private server.
        QrPreviewDesktop hooks = QrPreviewDesktop::platform();
        hooks.choosePrinter = [](QWidget *) {
            // Ends the whole run at once, where a real modal dialog would leave the test waiting
            // for a user. The return after it gives the lambda its result type.
            qFatal("unexpected print dialog");
            return std::optional<PrinterChoice>();
        };
        hooks.chooseSaveFile = [](QWidget *, const QString &) {
            qFatal("unexpected save dialog");
            return QString();
        };
        return hooks;
    }

    std::unique_ptr<CupsFixture> _cups;
};

// The widgets, and the fonts measured in emStarts(), need the application object that this main
// function creates before any test runs.
QTEST_MAIN(TestShopQrGenerator)
#include "test_shop_qr_generator.moc"
