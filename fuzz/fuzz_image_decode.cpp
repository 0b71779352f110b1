// A job's photo straight into the decoder and the raster packing that follows it, without the page rendering that
// makes the whole print stage (fuzz_print_input) slow; many more images an hour reach the decoders this way.
#include "fuzz_support.h"
#include "services/print/image_decoder.h"
#include "services/print/raster_packing.h"

#include <stdexcept>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zelmora::fuzz::startApplication(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    QImage image;
    try {
        image = zelmora::print::decodeImage(bytes);
    } catch (const std::runtime_error &) {
        return 0; // the documented refusal
    }
    if (image.isNull())
        zelmora::fuzz::fail("decodeImage returned a null image instead of refusing");
    if (qint64(image.width()) * image.height() > zelmora::print::kMaxImagePixels)
        zelmora::fuzz::fail("decodeImage returned an image over the pixel budget");

    for (const bool gray : {true, false}) {
        const zelmora::print::CompressedRaster raster = zelmora::print::packRaster(image, gray);
        if (raster.width != image.width() || raster.height != image.height() || raster.gray != gray ||
            raster.pixels.isEmpty())
            zelmora::fuzz::fail("packRaster lost the image's size or samples");
    }
    return 0;
}
