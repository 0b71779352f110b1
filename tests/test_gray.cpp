/*
 * Checks the gray conversions against a plain floating-point formula, using a buffer that holds
 * the whole 24-bit colour range. That buffer is built once before the tests, which read or copy it
 * but must leave it unchanged, since it is also the reference for the comparison. The byte forms
 * turn RGBA into RGBA with the gray repeated in three lanes and alpha kept, while the word form
 * writes a single byte a pixel. Small hand-written cases then pin down rounding, the pixels left
 * after a vector block, and the refusal of lengths that are not whole pixels.
 */
#include "services/print/gray.h"

#include <QTest>

#include <cmath>
#include <stdexcept>
#include <vector>

using zelmora::print::convertToGray;
using zelmora::print::convertToGrayPortable;
using zelmora::print::convertWordsToGray;

namespace {

// The formula written out on its own, independently of the code under test.
uchar referenceGray(int r, int g, int b)
{
    const double y = 0.299 * r + 0.587 * g + 0.114 * b;
    // Halves round away from zero, and rounding also absorbs a sum for white that lands a hair off
    // 255.
    return static_cast<uchar>(std::round(y));
}

// Every RGB triple once, with an alpha that varies so that a mixed-up byte lane shows.
QByteArray allTriples()
{
    // Four bytes for each of 2^24 triples make 64 MiB, all written by the loop below.
    QByteArray rgba(qsizetype(1) << 26, Qt::Uninitialized);
    auto *p = reinterpret_cast<uchar *>(rgba.data());
    for (int c = 0; c < (1 << 24); ++c) {
        p[4 * c] = uchar(c >> 16);
        p[4 * c + 1] = uchar(c >> 8);
        p[4 * c + 2] = uchar(c);
        // The cast keeps the low byte: c = 0x010203 gives the pixel 1, 2, 3 with alpha 24.
        p[4 * c + 3] = uchar(c * 7 + 3);
    }
    return rgba;
}

// Reports the first mismatch so that a failure names the triple.
QString firstMismatch(const QByteArray &in, const QByteArray &out)
{
    // Must come first: the loop below indexes both buffers by the input's size.
    if (in.size() != out.size()) {
        return QStringLiteral("length %1 became %2").arg(in.size()).arg(out.size());
    }
    const auto *src = reinterpret_cast<const uchar *>(in.constData());
    const auto *dst = reinterpret_cast<const uchar *>(out.constData());
    for (qsizetype i = 0; i < in.size(); i += 4) {
        const uchar gray = referenceGray(src[i], src[i + 1], src[i + 2]);
        if (dst[i] != gray || dst[i + 1] != gray || dst[i + 2] != gray || dst[i + 3] != src[i + 3]) {
            return QStringLiteral("(%1,%2,%3,%4) -> (%5,%6,%7,%8), expected gray %9")
                .arg(src[i])
                .arg(src[i + 1])
                .arg(src[i + 2])
                .arg(src[i + 3])
                .arg(dst[i])
                .arg(dst[i + 1])
                .arg(dst[i + 2])
                .arg(dst[i + 3])
                .arg(gray);
        }
    }
    return {};
}

} // namespace

class TestGray : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void everyTripleMatchesFormula();
    void portableFormMatchesFormula();
    void everyTripleInPlace();
    void everyTripleAsWords();
    void knownPixels_data();
    void knownPixels();
    void oddTailAfterVectorBlocks();
    void incompletePixelFails_data();
    void incompletePixelFails();

private:
    QByteArray _allTriples;
};

void TestGray::initTestCase()
{
    _allTriples = allTriples();
}

void TestGray::everyTripleMatchesFormula()
{
    const QByteArray before = _allTriples;
    const QByteArray gray = convertToGray(_allTriples);
    QCOMPARE(firstMismatch(_allTriples, gray), QString());
    QCOMPARE(_allTriples, before);
}

void TestGray::portableFormMatchesFormula()
{
    QByteArray gray(_allTriples.size(), Qt::Uninitialized);
    // The length is in bytes, not pixels, and the output must already have that size.
    convertToGrayPortable(reinterpret_cast<const uchar *>(_allTriples.constData()),
                          reinterpret_cast<uchar *>(gray.data()), _allTriples.size());
    QCOMPARE(firstMismatch(_allTriples, gray), QString());
}

void TestGray::everyTripleInPlace()
{
    QByteArray buffer = _allTriples;
    // Non-const data() detaches the copy from _allTriples, so the in-place write leaves the
    // reference intact.
    auto *p = reinterpret_cast<uchar *>(buffer.data());
    convertToGray(p, p, buffer.size());
    QCOMPARE(firstMismatch(_allTriples, buffer), QString());
}

// Rendered pages arrive as 0xAARRGGBB words and become one gray byte a pixel; the count is odd so that the tail
// after the vector blocks is converted too.
void TestGray::everyTripleAsWords()
{
    // Leaves 5 pixels after the last full block of 8; the triples 0xFFFFFD to 0xFFFFFF are not
    // covered here.
    const qsizetype count = (qsizetype(1) << 24) - 3;
    std::vector<quint32> words(static_cast<size_t>(count));
    // The shift drops all but the low 8 bits of the alpha value, and c stays below 2^24, so the
    // two parts never overlap.
    for (qsizetype c = 0; c < count; ++c)
        words[size_t(c)] = quint32(c * 7 + 3) << 24 | quint32(c);
    // One spare byte holds a marker that an overrun would change.
    std::vector<uchar> gray(size_t(count) + 1, 0x5a);
    convertWordsToGray(words.data(), gray.data(), count);
    for (qsizetype c = 0; c < count; ++c) {
        // The index is itself the colour, so the expected value does not depend on the words
        // array.
        const uchar expected = referenceGray(int(c >> 16), int((c >> 8) & 0xff), int(c & 0xff));
        if (gray[size_t(c)] != expected)
            QFAIL(qPrintable(QStringLiteral("word %1 gave %2, expected %3")
                                 .arg(words[size_t(c)], 8, 16, QLatin1Char('0'))
                                 .arg(gray[size_t(c)])
                                 .arg(expected)));
    }
    QCOMPARE(gray.back(), uchar(0x5a)); // nothing written past the end
}

void TestGray::knownPixels_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("after");

    QTest::newRow("124.2 rounds down") << QByteArray("\xC8\x64\x32\x80", 4) << QByteArray("\x7C\x7C\x7C\x80", 4);
    // 0.114 * 250 = 28.5 must give 29 (0x1D); rounding half to even would give 28. The explicit
    // length matters because the literal starts with zero bytes, where a C string would end.
    QTest::newRow("exact 28.5 rounds away from zero")
        << QByteArray("\x00\x00\xFA\xFF", 4) << QByteArray("\x1D\x1D\x1D\xFF", 4);
    QTest::newRow("mid gray keeps alpha 7") << QByteArray("\x80\x80\x80\x07", 4) << QByteArray("\x80\x80\x80\x07", 4);
    QTest::newRow("white stays 255, transparent")
        << QByteArray("\xFF\xFF\xFF\x00", 4) << QByteArray("\xFF\xFF\xFF\x00", 4);
    QTest::newRow("empty buffer") << QByteArray() << QByteArray();
}

void TestGray::knownPixels()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);

    const QByteArray input = before;
    QCOMPARE(convertToGray(input), after);
    QCOMPARE(input, before);
}

// 9 pixels: one vector block of 8 and one pixel left for the scalar tail.
void TestGray::oddTailAfterVectorBlocks()
{
    QByteArray rgba;
    for (int i = 0; i < 9; ++i) {
        rgba += QByteArray("\xC8\x64\x32", 3) + char(i);
    }
    // Byte 32 starts the ninth pixel. Its gray of 29 differs from the 124 of the first eight, so a
    // tail that repeats the block's result is caught.
    rgba[32] = char(0);
    rgba[33] = char(0);
    rgba[34] = char(250);
    const QByteArray gray = convertToGray(rgba);
    QCOMPARE(firstMismatch(rgba, gray), QString());
    QCOMPARE(gray.mid(32), QByteArray("\x1D\x1D\x1D\x08", 4));
}

void TestGray::incompletePixelFails_data()
{
    QTest::addColumn<int>("length");
    QTest::newRow("5 bytes") << 5;
    QTest::newRow("3 bytes") << 3;
    // Eight whole pixels and 2 bytes over: a converter that checked the length only at the tail
    // would already have written 32 bytes.
    QTest::newRow("34 bytes, past a vector block") << 34;
}

void TestGray::incompletePixelFails()
{
    QFETCH(int, length);
    const QByteArray rgba(length, char(10));
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, convertToGray(rgba));
    QByteArray out(length, char(0));
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, convertToGray(reinterpret_cast<const uchar *>(rgba.constData()),
                                                                  reinterpret_cast<uchar *>(out.data()), length));
    // The input's gray would be 10, so any pixel written before the throw would show against the
    // zeros.
    QCOMPARE(out, QByteArray(length, char(0)));
}

QTEST_GUILESS_MAIN(TestGray)
#include "test_gray.moc"
