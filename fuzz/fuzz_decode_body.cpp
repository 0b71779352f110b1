// The charset decoding of answers alone: "CONTENT-TYPE\nBODY".
#include "fuzz_support.h"
#include "services/wire_format.h"

#include <QList>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const auto [contentType, body] = zelmora::fuzz::splitAtNewline(data, size);
    const zelmora::wire::DecodedText decoded = zelmora::wire::decodeBody(body, contentType);

    // Either text or a reason, never both or neither: callers log the reason and show nothing else.
    if (decoded.text.has_value() == !decoded.error.isEmpty())
        zelmora::fuzz::fail("decodeBody gave both or neither of text and error", contentType);

    // No parameter at all and a type other than application/json means Latin-1, which decodes every byte to one
    // character.
    const bool latin1 = !contentType.contains('=') &&
                        contentType.split(';').value(0).trimmed().toLower() != QByteArrayLiteral("application/json");
    if (latin1 && (!decoded.text || decoded.text->size() != body.size()))
        zelmora::fuzz::fail("Latin-1 body did not decode byte for character", contentType);
    return 0;
}
