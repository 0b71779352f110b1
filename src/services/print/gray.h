#pragma once

#include <QByteArray>

namespace zelmora::print {

// Turns RGBA8888 pixels (bytes R, G, B, A) into gray: y = 0.299 R + 0.587 G + 0.114 B in double precision, added in
// that order, rounded to nearest with halves away from zero; R = G = B = gray, A unchanged. The result is bit-exact
// to that formula for every RGB triple, so a page prints the same wherever it was converted.
// Throws std::invalid_argument when the length is not a multiple of 4.
QByteArray convertToGray(const QByteArray &rgba);

// The same on raw buffers of `length` bytes; `out` may equal `in` (converting in place), but must not overlap it
// otherwise. Uses AVX2 where the processor has it.
void convertToGray(const uchar *in, uchar *out, qsizetype length);

// The same formula for rendered pixels as 32-bit words 0xAARRGGBB (QRgb), writing one gray byte a pixel: a page in
// gray needs nothing else, so no RGBA row is written in between.
void convertWordsToGray(const quint32 *words, uchar *gray, qsizetype count);

// The portable form of the conversion, which the AVX2 form must match exactly; public so that tests can hold both
// to the formula.
void convertToGrayPortable(const uchar *in, uchar *out, qsizetype length);

} // namespace zelmora::print
