#include "services/print/output_document.h"

#include "services/print/image_completeness.h"
#include "services/print/image_decoder.h"
#include "services/print/page_spool.h"
#include "services/print/raster_packing.h"

#include <QBuffer>
#include <QImage>
#include <QImageIOHandler>
#include <QImageReader>
#include <QRectF>
#include <QTransform>

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

namespace zelmora::print {

namespace {

constexpr double kTwoUpPageMargin = 10.0;
constexpr double kTwoUpSlotInset = 5.0;

std::runtime_error documentError(const QString &text)
{
    return std::runtime_error(text.toStdString());
}

// Content-stream numbers keep six decimals, far below a printer dot, so placements stay exact to the layout rules.
QByteArray contentNumber(double value)
{
    return QByteArray::number(value, 'f', 6);
}

QPDFObjectHandle realNumber(double value)
{
    return QPDFObjectHandle::newReal(QByteArray::number(value, 'g', 16).toStdString());
}

// An image ready to be drawn: its XObject and how the unit square it is drawn into maps onto the displayed picture.
struct EmbeddedImage
{
    QPDFObjectHandle xobject;
    double displayedWidth = 0;
    double displayedHeight = 0;
    // Applied the way the file's EXIF orientation asks, so the picture prints upright (identity for most images).
    QImageIOHandler::Transformations orientation = QImageIOHandler::TransformationNone;
};

// Hands the writer a spooled page's data straight from the spool file, a slice at a time, whenever it asks (it may ask
// more than once), so a spooled page is never held whole by this document.
class SpoolProvider : public QPDFObjectHandle::StreamDataProvider
{
public:
    void add(QPDFObjGen stream, const PageSpool *spool, SpoolRange range) { _ranges[stream] = {spool, range}; }

    void provideStreamData(QPDFObjGen const &stream, Pipeline *pipeline) override
    {
        constexpr qint64 kSlice = 1 << 20;
        const auto &[spool, range] = _ranges.at(stream);
        for (qint64 done = 0; done < range.size; done += kSlice) {
            const QByteArray slice = spool->read(range.offset + done, std::min(kSlice, range.size - done));
            pipeline->write(reinterpret_cast<const unsigned char *>(slice.constData()), size_t(slice.size()));
        }
        pipeline->finish();
    }

private:
    std::map<QPDFObjGen, std::pair<const PageSpool *, SpoolRange>> _ranges;
};

// The document under construction, with the image data its streams read from until it is written.
struct Builder
{
    // Shared copies of the images' bytes: qpdf reads them in place (no copy of a multi-megabyte photo or page) and
    // these keep them alive until the document is saved. Declared first, so they outlive the document.
    std::vector<QByteArray> held;
    std::shared_ptr<SpoolProvider> spooled = std::make_shared<SpoolProvider>();
    qint64 imageBytes = 0;
    QPDF pdf;
};

void describeImage(QPDFObjectHandle &stream, int width, int height, const char *colourSpace)
{
    QPDFObjectHandle dict = stream.getDict();
    dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
    dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
    dict.replaceKey("/Width", QPDFObjectHandle::newInteger(width));
    dict.replaceKey("/Height", QPDFObjectHandle::newInteger(height));
    dict.replaceKey("/ColorSpace", QPDFObjectHandle::newName(colourSpace));
    dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
}

QPDFObjectHandle imageStream(Builder &builder, int width, int height, const char *colourSpace, const QByteArray &data,
                             const char *filter)
{
    builder.held.push_back(data);
    builder.imageBytes += data.size();
    // qpdf only reads a caller-owned buffer, never writes to it, so handing it the shared bytes is safe.
    auto *bytes = reinterpret_cast<unsigned char *>(const_cast<char *>(builder.held.back().constData()));
    QPDFObjectHandle stream = QPDFObjectHandle::newStream(&builder.pdf);
    // The data is already in its final encoding; the writer is told not to decode it, so it passes through untouched.
    stream.replaceStreamData(std::make_shared<Buffer>(bytes, size_t(data.size())), QPDFObjectHandle::newName(filter),
                             QPDFObjectHandle::newNull());
    describeImage(stream, width, height, colourSpace);
    return stream;
}

QPDFObjectHandle spooledStream(Builder &builder, int width, int height, const char *colourSpace, const PageSpool *spool,
                               SpoolRange range)
{
    QPDFObjectHandle stream = QPDFObjectHandle::newStream(&builder.pdf);
    builder.spooled->add(stream.getObjGen(), spool, range);
    builder.imageBytes += range.size;
    stream.replaceStreamData(builder.spooled, QPDFObjectHandle::newName("/FlateDecode"), QPDFObjectHandle::newNull());
    describeImage(stream, width, height, colourSpace);
    return stream;
}

QPDFObjectHandle rasterXObject(Builder &builder, int width, int height, bool gray, const QByteArray &pixels,
                               const QByteArray &alpha)
{
    QPDFObjectHandle image =
        imageStream(builder, width, height, gray ? "/DeviceGray" : "/DeviceRGB", pixels, "/FlateDecode");
    if (!alpha.isEmpty())
        image.getDict().replaceKey("/SMask", imageStream(builder, width, height, "/DeviceGray", alpha, "/FlateDecode"));
    return image;
}

QPDFObjectHandle spooledXObject(Builder &builder, const SpooledRaster &raster)
{
    QPDFObjectHandle image = spooledStream(builder, raster.width, raster.height,
                                           raster.gray ? "/DeviceGray" : "/DeviceRGB", raster.spool, raster.pixels);
    if (raster.alpha.size > 0)
        image.getDict().replaceKey(
            "/SMask", spooledStream(builder, raster.width, raster.height, "/DeviceGray", raster.spool, raster.alpha));
    return image;
}

// Lossless embedding of a decoded picture: gray stays gray, colour becomes RGB, transparency a soft mask.
EmbeddedImage embedDecoded(Builder &builder, const QImage &decoded)
{
    // For a gray picture R = G = B, which the gray formula maps back to the same value: nothing is lost.
    const CompressedRaster packed = packRaster(decoded, decoded.isGrayscale());
    return {rasterXObject(builder, packed.width, packed.height, packed.gray, packed.pixels, packed.alpha),
            double(packed.width), double(packed.height)};
}

// A JPEG that a PDF reader takes as it is: 8-bit baseline, extended or progressive, gray, RGB or CMYK. Any other JPEG
// is decoded like any other image.
bool passesThrough(const JpegStructure &jpeg)
{
    return jpeg.isJpeg && jpeg.damage.isEmpty() && jpeg.precision == 8 && jpeg.frameType >= 0xc0 &&
           jpeg.frameType <= 0xc2 && jpeg.width > 0 && jpeg.height > 0 &&
           (jpeg.components == 1 || jpeg.components == 3 || jpeg.components == 4);
}

EmbeddedImage embedJpeg(Builder &builder, const QByteArray &data, const JpegStructure &header)
{
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "jpeg");
    if (!reader.canRead())
        throw documentError("The JPEG image could not be read: " + reader.errorString());
    const QImageIOHandler::Transformations orientation = reader.transformation();

    const char *colourSpace = header.components == 1   ? "/DeviceGray"
                              : header.components == 3 ? "/DeviceRGB"
                                                       : "/DeviceCMYK";
    QPDFObjectHandle image = imageStream(builder, header.width, header.height, colourSpace, data, "/DCTDecode");
    if (header.components == 4 && header.adobe) {
        // Adobe applications write CMYK JPEGs inverted.
        QPDFObjectHandle decode = QPDFObjectHandle::newArray();
        for (int i = 0; i < 4; ++i) {
            decode.appendItem(QPDFObjectHandle::newInteger(1));
            decode.appendItem(QPDFObjectHandle::newInteger(0));
        }
        image.getDict().replaceKey("/Decode", decode);
    }
    const bool turned = orientation.testFlag(QImageIOHandler::TransformationRotate90);
    return {image, double(turned ? header.height : header.width), double(turned ? header.width : header.height),
            orientation};
}

EmbeddedImage embed(Builder &builder, const PageImage &pageImage)
{
    if (const auto *raster = std::get_if<CompressedRaster>(&pageImage)) {
        if (raster->width <= 0 || raster->height <= 0 || raster->pixels.isEmpty())
            throw documentError("A page image has no pixels");
        return {rasterXObject(builder, raster->width, raster->height, raster->gray, raster->pixels, raster->alpha),
                double(raster->width), double(raster->height)};
    }
    if (const auto *spooled = std::get_if<SpooledRaster>(&pageImage)) {
        if (spooled->width <= 0 || spooled->height <= 0 || spooled->pixels.size <= 0 || !spooled->spool)
            throw documentError("A page image has no pixels");
        return {spooledXObject(builder, *spooled), double(spooled->width), double(spooled->height)};
    }
    const QByteArray &bytes = std::get<EncodedImage>(pageImage).bytes;
    // The JPEG goes into the document unchanged and no pixel of it is decoded here, so its structure is what shows
    // that it is whole: a cut-short photo would otherwise print with its missing part filled in.
    const JpegStructure jpeg = readJpegStructure(bytes);
    if (!jpeg.damage.isEmpty())
        throw documentError(jpeg.damage);
    if (passesThrough(jpeg))
        return embedJpeg(builder, bytes, jpeg);
    return embedDecoded(builder, decodeImage(bytes));
}

// The image's displayed size fitted into the box, enlarged or reduced, keeping its proportions.
QSizeF fitted(const EmbeddedImage &image, const QSizeF &box)
{
    const double scale = std::min(box.width() / image.displayedWidth, box.height() / image.displayedHeight);
    return {image.displayedWidth * scale, image.displayedHeight * scale};
}

// The `cm` operands drawing the image's unit square onto `target` (PDF coordinates, y upwards) the right way up.
QTransform placement(const EmbeddedImage &image, const QRectF &target)
{
    // Image space: u to the right, v upwards, with the stored picture's first row at v = 1. Step to the stored
    // picture's coordinates (rows downwards), apply the orientation as Qt does (mirror/flip, then a quarter turn
    // clockwise), then scale the displayed picture onto the target, whose top is at its larger y.
    QTransform transform(1, 0, 0, -1, 0, 1);
    if (image.orientation.testFlag(QImageIOHandler::TransformationMirror))
        transform *= QTransform(-1, 0, 0, 1, 1, 0);
    if (image.orientation.testFlag(QImageIOHandler::TransformationFlip))
        transform *= QTransform(1, 0, 0, -1, 0, 1);
    if (image.orientation.testFlag(QImageIOHandler::TransformationRotate90))
        transform *= QTransform(0, 1, -1, 0, 1, 0);
    transform *= QTransform(target.width(), 0, 0, -target.height(), target.x(), target.y() + target.height());
    return transform;
}

QByteArray drawCommand(const QByteArray &name, const QTransform &t)
{
    return "q " + contentNumber(t.m11()) + ' ' + contentNumber(t.m12()) + ' ' + contentNumber(t.m21()) + ' ' +
           contentNumber(t.m22()) + ' ' + contentNumber(t.dx()) + ' ' + contentNumber(t.dy()) + " cm " + name +
           " Do Q\n";
}

struct Placement
{
    EmbeddedImage image;
    QRectF target;
};

void addPage(QPDF &pdf, const std::vector<Placement> &placements)
{
    QPDFObjectHandle xobjects = QPDFObjectHandle::newDictionary();
    QByteArray content;
    for (size_t i = 0; i < placements.size(); ++i) {
        const QByteArray name = "/Im" + QByteArray::number(qulonglong(i + 1));
        xobjects.replaceKey(name.toStdString(), placements[i].image.xobject);
        content += drawCommand(name, placement(placements[i].image, placements[i].target));
    }
    QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
    resources.replaceKey("/XObject", xobjects);

    QPDFObjectHandle mediaBox = QPDFObjectHandle::newArray();
    mediaBox.appendItem(QPDFObjectHandle::newInteger(0));
    mediaBox.appendItem(QPDFObjectHandle::newInteger(0));
    mediaBox.appendItem(realNumber(kA4Width));
    mediaBox.appendItem(realNumber(kA4Height));

    QPDFObjectHandle page = QPDFObjectHandle::newDictionary();
    page.replaceKey("/Type", QPDFObjectHandle::newName("/Page"));
    page.replaceKey("/MediaBox", mediaBox);
    page.replaceKey("/Resources", resources);
    page.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, content.toStdString()));
    QPDFPageDocumentHelper(pdf).addPage(pdf.makeIndirectObject(page), false);
}

void addOneUpPage(QPDF &pdf, EmbeddedImage image)
{
    const QSizeF size = fitted(image, QSizeF(kA4Width, kA4Height));
    const QRectF target((kA4Width - size.width()) / 2, (kA4Height - size.height()) / 2, size.width(), size.height());
    addPage(pdf, {{std::move(image), target}});
}

void addTwoUpPage(QPDF &pdf, std::vector<EmbeddedImage> pair)
{
    const double contentWidth = kA4Width - 2 * kTwoUpPageMargin;
    const double slotHeight = (kA4Height - 2 * kTwoUpPageMargin) / 2;
    const QSizeF box(contentWidth - 2 * kTwoUpSlotInset, slotHeight - 2 * kTwoUpSlotInset);
    std::vector<Placement> placements;
    for (size_t i = 0; i < pair.size(); ++i) {
        // The upper slot's lower edge is the middle of the content area; the lower slot's is the page margin.
        const double slotBottom = kTwoUpPageMargin + (i == 0 ? slotHeight : 0.0);
        const QSizeF size = fitted(pair[i], box);
        const QRectF target((kA4Width - size.width()) / 2, slotBottom + kTwoUpSlotInset, size.width(), size.height());
        placements.push_back({std::move(pair[i]), target});
    }
    addPage(pdf, placements);
}

// Passes the writer's output straight to the device, without an intermediate buffer.
class DevicePipeline : public Pipeline
{
public:
    explicit DevicePipeline(QIODevice &out) : Pipeline("output document", nullptr), _out(out) {}
    void write(unsigned char const *data, size_t length) override
    {
        if (_out.write(reinterpret_cast<const char *>(data), qint64(length)) != qint64(length))
            throw documentError("The output document could not be written: " + _out.errorString());
    }
    void finish() override {}

private:
    QIODevice &_out;
};

void save(Builder &builder, QIODevice &out)
{
    DevicePipeline output(out);
    QPDFWriter writer(builder.pdf);
    writer.setOutputPipeline(&output);
    // Image streams arrive compressed (Flate or JPEG) and must reach the file byte for byte; only the small content
    // streams, which have no filter yet, get compressed by the writer.
    writer.setDecodeLevel(qpdf_dl_none);
    writer.setCompressStreams(true);
    writer.setMinimumPDFVersion("1.4"); // soft masks
    writer.write();
    // qpdf turns a stream it could not read (a spool that failed) into a warning and writes on: such a document is
    // short of a page, never a success.
    if (builder.pdf.anyWarnings()) {
        const std::vector<QPDFExc> warnings = builder.pdf.getWarnings();
        throw documentError(QString("The output document could not be built: %1").arg(warnings.front().what()));
    }
}

} // namespace

void writeOutputDocument(const std::vector<PageImage> &images, const QString &layout, QIODevice &out)
{
    try {
        Builder builder;
        QPDF &pdf = builder.pdf;
        pdf.setSuppressWarnings(true);
        pdf.emptyPDF();
        if (layout == QLatin1String("2")) {
            for (size_t i = 0; i < images.size(); i += 2) {
                std::vector<EmbeddedImage> pair{embed(builder, images[i])};
                if (i + 1 < images.size())
                    pair.push_back(embed(builder, images[i + 1]));
                addTwoUpPage(pdf, std::move(pair));
            }
        } else {
            for (const PageImage &image : images)
                addOneUpPage(pdf, embed(builder, image));
        }
        if (auto *buffer = qobject_cast<QBuffer *>(&out))
            buffer->buffer().reserve(buffer->size() + builder.imageBytes + 64 * 1024); // images plus the structure
        save(builder, out);
    } catch (const QPDFExc &e) {
        throw documentError(QString("The output document could not be built: %1").arg(e.what()));
    } catch (const std::runtime_error &) {
        throw;
    } catch (const std::exception &e) {
        throw documentError(QString("The output document could not be built: %1").arg(e.what()));
    }
}

QByteArray buildOutputDocument(const std::vector<PageImage> &images, const QString &layout)
{
    QByteArray saved;
    QBuffer buffer(&saved);
    buffer.open(QIODevice::WriteOnly);
    writeOutputDocument(images, layout, buffer);
    return saved;
}

QByteArray buildSinglePageDocument(const EncodedImage &image)
{
    return buildOutputDocument({image}, QStringLiteral("1"));
}

} // namespace zelmora::print
