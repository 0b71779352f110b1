#include "platform/output_pages.h"

#include <QBuffer>
#include <QImageReader>
#include <QTransform>

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <cstring>
#include <exception>
#include <map>
#include <stdexcept>
#include <string>

namespace zelmora {

namespace {

// Well past the largest picture the pipeline makes (a PDF page of 200 megapixels at 300 dpi): a document that claims
// more is not one of its own.
constexpr qint64 kMostPixels = 250'000'000;

std::runtime_error pageError(const QString &text)
{
    return std::runtime_error(text.toStdString());
}

// The image XObjects a page's content draws, each with the transformation in force where it is drawn. Any operator
// but q, Q, cm and Do is text or drawing, which only a render can print.
class PictureCollector : public QPDFObjectHandle::ParserCallbacks
{
public:
    explicit PictureCollector(std::map<std::string, QPDFObjectHandle> images) : _images(std::move(images)) {}

    void handleObject(QPDFObjectHandle object) override
    {
        if (!_error.isEmpty())
            return;
        if (!object.isOperator()) {
            _operands.push_back(object);
            return;
        }
        const std::string op = object.getOperatorValue();
        if (op == "q") {
            _saved.push_back(_matrix);
        } else if (op == "Q") {
            if (_saved.empty())
                return fail(QStringLiteral("unbalanced Q"));
            _matrix = _saved.back();
            _saved.pop_back();
        } else if (op == "cm") {
            if (_operands.size() != 6)
                return fail(QStringLiteral("cm without six numbers"));
            double m[6];
            for (size_t i = 0; i < 6; ++i) {
                if (!_operands[i].isNumber())
                    return fail(QStringLiteral("cm without six numbers"));
                m[i] = _operands[i].getNumericValue();
            }
            _matrix = QTransform(m[0], m[1], m[2], m[3], m[4], m[5]) * _matrix;
        } else if (op == "Do") {
            if (_operands.size() != 1 || !_operands[0].isName())
                return fail(QStringLiteral("Do without a name"));
            const auto image = _images.find(_operands[0].getName());
            if (image == _images.end())
                return fail(QStringLiteral("it draws something other than a picture"));
            _drawn.push_back({image->second, _matrix});
        } else {
            return fail(QStringLiteral("it has text or drawing (%1)").arg(QString::fromStdString(op)));
        }
        _operands.clear();
    }

    void handleEOF() override {}

    struct Drawn
    {
        QPDFObjectHandle image;
        QTransform toPage;
    };
    const std::vector<Drawn> &drawn() const { return _drawn; }
    const QString &error() const { return _error; }

private:
    void fail(const QString &why)
    {
        _error = why;
        terminateParsing();
    }

    std::map<std::string, QPDFObjectHandle> _images;
    std::vector<QPDFObjectHandle> _operands;
    std::vector<QTransform> _saved;
    QTransform _matrix;
    std::vector<Drawn> _drawn;
    QString _error;
};

// The one filter a stream names, "" for none; several filters are not the pipeline's.
std::string filterOf(QPDFObjectHandle dict)
{
    QPDFObjectHandle filter = dict.getKey("/Filter");
    if (filter.isArray() && filter.getArrayNItems() == 1)
        filter = filter.getArrayItem(0);
    if (filter.isNull())
        return {};
    if (!filter.isName())
        throw pageError(QStringLiteral("a picture has filters the agent does not write"));
    return filter.getName();
}

int componentsOf(QPDFObjectHandle dict)
{
    QPDFObjectHandle space = dict.getKey("/ColorSpace");
    if (space.isName()) {
        const std::string name = space.getName();
        if (name == "/DeviceGray")
            return 1;
        if (name == "/DeviceRGB")
            return 3;
        if (name == "/DeviceCMYK")
            return 4;
    }
    throw pageError(QStringLiteral("a picture has a colour space the agent does not write"));
}

QSize sizeOf(QPDFObjectHandle dict)
{
    QPDFObjectHandle width = dict.getKey("/Width");
    QPDFObjectHandle height = dict.getKey("/Height");
    if (!width.isInteger() || !height.isInteger() || width.getIntValue() <= 0 || height.getIntValue() <= 0 ||
        width.getIntValue() * height.getIntValue() > kMostPixels)
        throw pageError(QStringLiteral("a picture has no usable size"));
    if (!dict.getKey("/BitsPerComponent").isInteger() || dict.getKey("/BitsPerComponent").getIntValue() != 8)
        throw pageError(QStringLiteral("a picture is not 8 bits a sample"));
    return {int(width.getIntValue()), int(height.getIntValue())};
}

// The stream's samples, row after row, as a gray or RGB image.
QImage samples(QPDFObjectHandle stream, QSize size, int components)
{
    if (components != 1 && components != 3)
        throw pageError(QStringLiteral("a raster picture is neither gray nor RGB"));
    const std::shared_ptr<Buffer> data = stream.getStreamData(qpdf_dl_generalized);
    const qsizetype row = qsizetype(size.width()) * components;
    if (!data || qint64(data->getSize()) < qint64(row) * size.height())
        throw pageError(QStringLiteral("a picture has fewer samples than its size"));
    QImage image(size, components == 1 ? QImage::Format_Grayscale8 : QImage::Format_RGB888);
    if (image.isNull())
        throw pageError(QStringLiteral("no memory for a picture"));
    const unsigned char *from = data->getBuffer();
    for (int y = 0; y < size.height(); ++y)
        std::memcpy(image.scanLine(y), from + qsizetype(y) * row, size_t(row));
    return image;
}

// Lays the picture on white through its soft mask, as the page shows it.
void onWhite(QImage &image, const QImage &alpha)
{
    const int components = image.format() == QImage::Format_Grayscale8 ? 1 : 3;
    for (int y = 0; y < image.height(); ++y) {
        uchar *line = image.scanLine(y);
        const uchar *mask = alpha.constScanLine(y);
        for (int x = 0; x < image.width(); ++x) {
            const int a = mask[x];
            for (int c = 0; c < components; ++c) {
                uchar &sample = line[x * components + c];
                sample = uchar((sample * a + 255 * (255 - a) + 127) / 255);
            }
        }
    }
}

PagePicture picture(QPDFObjectHandle image, const QTransform &toPage)
{
    PagePicture picture;
    QPDFObjectHandle dict = image.getDict();
    if (!image.isStream() || !dict.getKey("/Subtype").isNameAndEquals("/Image"))
        throw pageError(QStringLiteral("it draws something other than a picture"));
    picture.placed.pixels = sizeOf(dict);
    picture.placed.components = componentsOf(dict);
    picture.placed.toPage = toPage;
    const std::string filter = filterOf(dict);
    if (filter == "/DCTDecode") {
        const std::shared_ptr<Buffer> raw = image.getRawStreamData();
        picture.jpeg = QByteArray(reinterpret_cast<const char *>(raw->getBuffer()), qsizetype(raw->getSize()));
        picture.placed.jpeg = true;
        picture.placed.jpegBytes = picture.jpeg.size();
    } else if (filter == "/FlateDecode" || filter.empty()) {
        picture.stored = samples(image, picture.placed.pixels, picture.placed.components);
    } else {
        throw pageError(QStringLiteral("a picture has filters the agent does not write"));
    }
    QPDFObjectHandle mask = dict.getKey("/SMask");
    if (mask.isStream()) {
        QPDFObjectHandle maskDict = mask.getDict();
        if (sizeOf(maskDict) != picture.placed.pixels || componentsOf(maskDict) != 1 || picture.stored.isNull())
            throw pageError(QStringLiteral("a picture has a mask the agent does not write"));
        onWhite(picture.stored, samples(mask, picture.placed.pixels, 1));
        picture.placed.masked = true;
    }
    return picture;
}

QSizeF mediaSize(QPDFPageObjectHelper &page)
{
    const QPDFObjectHandle::Rectangle box = page.getMediaBox().getArrayAsRectangle();
    return {box.urx - box.llx, box.ury - box.lly};
}

} // namespace

struct OutputPages::Document
{
    QByteArray bytes; // qpdf reads the document in place
    QPDF pdf;
    std::vector<QPDFPageObjectHelper> pages;
    std::vector<std::vector<PictureCollector::Drawn>> drawn;
};

OutputPages::OutputPages(QByteArray pdf) : _document(std::make_unique<Document>())
{
    _document->bytes = std::move(pdf);
    try {
        _document->pdf.setSuppressWarnings(true);
        _document->pdf.processMemoryFile("document", _document->bytes.constData(), size_t(_document->bytes.size()));
        _document->pages = QPDFPageDocumentHelper(_document->pdf).getAllPages();
        for (size_t index = 0; index < _document->pages.size(); ++index) {
            QPDFPageObjectHelper &page = _document->pages[index];
            // A page that moves its origin or turns is not one the pipeline wrote.
            const QPDFObjectHandle::Rectangle box = page.getMediaBox().getArrayAsRectangle();
            if (box.llx != 0 || box.lly != 0 || !page.getAttribute("/Rotate", false).isNull() ||
                !page.getAttribute("/UserUnit", false).isNull())
                throw pageError(QStringLiteral("page %1 is not laid out as the agent lays pages out").arg(index + 1));
            PictureCollector collector(page.getImages());
            page.parseContents(&collector);
            if (!collector.error().isEmpty())
                throw pageError(
                    QStringLiteral("page %1 is not only pictures: %2").arg(index + 1).arg(collector.error()));
            _document->drawn.push_back(collector.drawn());
        }
    } catch (const std::exception &error) {
        _error = QString::fromUtf8(error.what());
        _document->pages.clear();
        _document->drawn.clear();
    }
}

OutputPages::~OutputPages() = default;

int OutputPages::count() const
{
    return int(_document->pages.size());
}

QSizeF OutputPages::size(int index) const
{
    if (index < 0 || index >= count())
        return {};
    try {
        return mediaSize(_document->pages[size_t(index)]);
    } catch (const std::exception &) {
        return {};
    }
}

DocumentPage OutputPages::page(int index) const
{
    DocumentPage page;
    if (index < 0 || index >= count()) {
        page.error = QStringLiteral("The document has no page %1").arg(index + 1);
        return page;
    }
    try {
        page.size = mediaSize(_document->pages[size_t(index)]);
        for (const PictureCollector::Drawn &drawn : _document->drawn[size_t(index)])
            page.pictures.push_back(picture(drawn.image, drawn.toPage));
    } catch (const std::exception &error) {
        page.pictures.clear();
        page.error = QStringLiteral("Page %1 of the document cannot be read: %2")
                         .arg(index + 1)
                         .arg(QString::fromUtf8(error.what()));
    }
    return page;
}

QImage driverBitmap(const PagePicture &picture, const PictureDraw &draw)
{
    if (!draw.valid)
        return {};
    QImage image = picture.stored;
    if (image.isNull() && !picture.jpeg.isEmpty()) {
        QBuffer buffer;
        buffer.setData(picture.jpeg);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer, "jpeg");
        // The document's own transformation turns the picture; the file's orientation tag is already in it.
        reader.setAutoTransform(false);
        image = reader.read();
        if (image.size() != picture.placed.pixels)
            return {};
    }
    if (image.isNull())
        return {};
    if (draw.turned())
        image = image.transformed(draw.orientation);
    if (image.size() != draw.bitmap)
        image = image.scaled(draw.bitmap, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return image.convertToFormat(draw.format == PictureFormat::Gray8 ? QImage::Format_Grayscale8
                                                                     : QImage::Format_BGR888);
}

} // namespace zelmora
