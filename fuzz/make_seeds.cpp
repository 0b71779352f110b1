// Writes each fuzz target's seed corpus into DIR/<target>/: small valid inputs of every kind the target reads, made
// on the spot (the same document makers as the tests), so no sample file is stored.
#include "support/sample_documents.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImageWriter>
#include <QPainter>

#include <cstdio>

namespace {

QString outputRoot;

void write(const char *target, const QString &name, const QByteArray &bytes)
{
    const QString dir = outputRoot + QLatin1Char('/') + QLatin1String(target);
    QDir().mkpath(dir);
    QFile file(dir + QLatin1Char('/') + name);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(file.fileName()));
}

void writeAll(const char *target, const std::initializer_list<QByteArray> &seeds)
{
    int index = 0;
    for (const QByteArray &seed : seeds)
        write(target, QStringLiteral("seed-%1").arg(++index, 2, 10, QLatin1Char('0')), seed);
}

QImage sample(int width, int height, bool alpha)
{
    QImage image(width, height, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    image.fill(QColor(30, 140, 220, alpha ? 128 : 255));
    QPainter(&image).fillRect(0, 0, width / 2, height, QColor(220, 30, 30));
    return image;
}

// Only formats this machine's Qt can write; the others come from the hand-made encoders of the test support.
QByteArray encoded(const QImage &image, const char *format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    return writer.write(image) ? bytes : QByteArray();
}

// PVR v3 of the image with 8-bit channels named by `order`.
QByteArray pvr(const QImage &image, const char *order)
{
    quint32 bits = 0;
    for (int i = 0; order[i]; ++i)
        bits |= 8u << (8 * i);
    return encodePvr(order, bits, quint32(image.width()), quint32(image.height()), channelBytes(image, order));
}

QByteArray exr(const QImage &image)
{
    std::vector<Imf::Rgba> pixels;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            pixels.emplace_back(qRed(p) / 255.0f, qGreen(p) / 255.0f, qBlue(p) / 255.0f, 1.0f);
        }
    return encodeExr(pixels, image.width(), image.height());
}

QByteArray utf16(const QString &text, bool bigEndian)
{
    QByteArray out;
    for (const QChar c : text)
        bigEndian ? appendBe<quint16>(out, c.unicode()) : appendLe<quint16>(out, c.unicode());
    return out;
}

std::vector<QByteArray> imageSeeds()
{
    const QImage opaque = sample(8, 6, false);
    const QImage translucent = sample(8, 6, true);
    std::vector<QByteArray> seeds;
    for (const char *format : {"PNG", "JPG", "BMP", "TIFF", "WEBP", "ICO", "PPM", "PGM", "PBM"})
        seeds.push_back(encoded(opaque, format));
    seeds.push_back(encoded(translucent, "PNG"));
    seeds.push_back(encodePsd(opaque));
    seeds.push_back(encodeTga(opaque));
    for (const char *order : {"rgba", "bgra", "rgb", "l", "la", "a"})
        seeds.push_back(pvr(translucent, order));
    seeds.push_back(exr(opaque));
    // Files whose length fields claim more than they hold: the structure walk's refusals, for mutation to start from.
    for (const char *format : {"PNG", "JPEG", "WEBP", "TIFF"})
        seeds.push_back(withLengthPastEnd(format));
    std::erase_if(seeds, [](const QByteArray &seed) { return seed.isEmpty(); });
    return seeds;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    outputRoot = QString::fromLocal8Bit(argv[1]);

    const QByteArray job =
        R"({"job_id":42,"file_url":"https:\/\/files.example\/jobs\/42.pdf","copies":2,"color":"color","layout":"2"})";
    writeAll("fuzz_print_job",
             {job, R"({"job_id":1,"file_url":"http:\/\/x\/a.jpg","copies":1,"color":null,"layout":null})",
              R"({"job_id":1,"file_url":"x","copies":7.0})",
              R"({"job_id":9223372036854775808,"file_url":"x","copies":1})",
              R"({"job_id":-9223372036854775808,"file_url":"\u00e9\ud83d\ude00","copies":0,"extra":[1,{"a":true}]})",
              R"({"file_url":"x","job_id":"1","copies":1})", R"([{"job_id":1}])", R"("text")", "null"});

    const QByteArray json = "application/json";
    const QString accented = QStringLiteral(R"({"job_id":7,"file_url":"https:\/\/x\/Caf\u00e9.pdf","copies":1})");
    // Answers of many keys, where the cost of reading them shows: just under the cap, in nested objects, and far over
    // it.
    const auto manyKeys = [](int keys, int perObject) {
        QByteArray body = "{\"job_id\":3,\"file_url\":\"https:\\/\\/x\\/a.pdf\",\"copies\":1";
        for (int i = 0; i < keys; i += perObject) {
            body += ",\"o" + QByteArray::number(i) + "\":{";
            for (int k = 0; k < perObject; ++k)
                body += (k ? ",\"" : "\"") + QByteArray::number(k) + "\":0";
            body += "}";
        }
        return body + "}";
    };
    writeAll("fuzz_job_answer",
             {json + "\n" + manyKeys(990, 990), json + "\n" + manyKeys(990, 30), json + "\n" + manyKeys(40000, 40000),
              json + "\n" + job, "application/json; charset=utf-8\n{\"status\":\"empty\"}",
              "application/json; charset=\"UTF-16LE\"\n" + utf16(accented, false),
              "application/json;charset=utf-16be\n" + utf16(accented, true),
              "text/html; charset=iso-8859-1\n" + accented.toLatin1(), "\n" + job, json + "\nnull", json + "\n",
              json + "\n<html><body>Bad gateway</body></html>", json + "\n{\"job_id\":1,\"file_url\":"});

    writeAll("fuzz_decode_body",
             {json + "\n" + accented.toUtf8(), json + "\n\xc3(", json + "; charset=utf-16\n" + utf16(accented, false),
              QByteArray("text/plain; charset=utf-32le\nA\0\0\0", 33), "text/plain; charset=\"latin1\"\n\xe9t\xe9",
              "text/plain; charset=system\n\xff", "text/plain; format=flowed; charset=utf-8\n\xe2\x82",
              "application/json; charset=windows-1252\n\x80", "\n\xe9"});

    writeAll("fuzz_version_compare",
             {"1.2.1\n1.3", "1.2.1\n1.2.1.0", "1.2.9\n1.2.10", "1.2.1\n +1. 2 .-1", "1.2.1\n2.0.0-beta", "1.x\n2",
              "1.2.1\n1..2", "9223372036854775807\n9223372036854775808", "0\n-0"});

    writeAll("fuzz_slugify", {"Print Point",
                              "  Caf\xc3\xa9  \xc3\x9cn\xc3\xaf"
                              "code\tShop  ",
                              "ab--cd - ef", "\xc4\xb0stanbul Kopi",
                              "A\xe2\x80\x83"
                              "B\xc2\xa0"
                              "C",
                              "\xe2\x84\xaa"
                              "elvin 24/7"});

    writeAll("fuzz_rate_field", {"2.0", "-1.5e3", "Infinity", "-Infinity", "NaN", ".5", "5.", "1e400", "-1e-400",
                                 "0x10", " 3,50 ", "+7", "0.1000000000000000055511151231257827"});

    const std::vector<QByteArray> images = imageSeeds();
    int index = 0;
    for (const QByteArray &image : images)
        write("fuzz_image_decode", QStringLiteral("seed-%1").arg(++index, 2, 10, QLatin1Char('0')), image);
    // A directory that repeats its strip tables thousands of times, each copy naming the same large table.
    write("fuzz_image_decode", QStringLiteral("seed-%1").arg(++index, 2, 10, QLatin1Char('0')),
          tiffWithRepeatedStripTables(4000, 3000));

    // First byte: bit 0 colour, bit 1 layout "2".
    const QByteArray jpeg = makeJpeg(16, 12);
    const QByteArray png = encoded(sample(8, 6, true), "PNG");
    writeAll("fuzz_print_input", {QByteArray(1, '\0') + makePdf(1), QByteArray(1, '\3') + makePdf(2),
                                  QByteArray(1, '\1') + jpeg, QByteArray(1, '\0') + jpeg, QByteArray(1, '\2') + png,
                                  QByteArray(1, '\1') + png, QByteArray(1, '\0') + pvr(sample(4, 2, false), "rgb"),
                                  QByteArray(1, '\0') + pdfWithPageTree(PageTree::DirectPages),
                                  QByteArray(1, '\2') + pdfWithPageTree(PageTree::KeyThatIsNoName),
                                  QByteArray(1, '\0') + pdfWithPageTree(PageTree::Empty),
                                  QByteArray(1, '\1') + pdfWithPageTree(PageTree::PagesOfWrongType)});
    return 0;
}
