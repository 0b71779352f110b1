#pragma once

#include <QByteArray>
#include <QImage>

namespace zelmora::print {

// True when the data starts with the PVR v3 container's magic number.
bool isPvrData(const QByteArray &data);

// Decodes the top mip level of the first surface of an uncompressed PVR v3 texture whose channels are 8 bits each
// (RGBA8888, BGRA8888, RGB888, luminance, alpha, luminance-alpha and other orders of r, g, b, a, l). Refuses
// compressed textures and images over maxPixels. Throws std::runtime_error with a readable text on failure.
QImage decodePvr(const QByteArray &data, qint64 maxPixels);

} // namespace zelmora::print
