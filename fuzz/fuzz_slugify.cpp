// The poster's short-link slug of a shop name: the input as UTF-8, and again as UTF-16 (lone surrogates included).
#include "fuzz_support.h"
#include "ui/shop_qr_generator.h"

namespace {

void check(const QString &name)
{
    const QString slug = zelmora::ui::ShopQrGenerator::_slugify(name);
    // The slug ends a URL's path: only a-z, 0-9 and "-" may reach it.
    for (const QChar c : slug)
        if (!((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'-'))
            zelmora::fuzz::fail("slug holds a character outside a-z, 0-9 and -", slug.toUtf8());
    // A slug names the same shop when slugified again (the service looks shops up by it).
    if (zelmora::ui::ShopQrGenerator::_slugify(slug) != slug)
        zelmora::fuzz::fail("slugify is not idempotent", slug.toUtf8());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    check(QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size)));
    check(QString(reinterpret_cast<const QChar *>(data), qsizetype(size / 2)));
    return 0;
}
