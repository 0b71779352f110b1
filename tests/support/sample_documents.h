#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>

// Job files made on the spot, so no test depends on a stored sample.
QByteArray makePdf(int pages, const QColor &fill = QColor(200, 100, 50));
// The image in a format Qt can write ("PNG", "JPG", "BMP", ...); stops the test when it cannot.
QByteArray encodeImage(const QImage &image, const char *format);
QByteArray makeJpeg(int width, int height, const QColor &fill = QColor(20, 120, 220));

// A small valid PNG whose header claims width x height (its CRC fixed so it still parses): a decompression bomb.
QByteArray makePngClaiming(quint32 width, quint32 height);

// Page count of a PDF by Poppler; -1 when it does not open.
int pdfPageCount(const QByteArray &pdf);
